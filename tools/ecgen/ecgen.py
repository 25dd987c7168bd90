#!/usr/bin/env python3
"""Generates the constant tables of the crypto library's elliptic curves.

From the published parameters of the four built-in curves (p, n, b and the
generator) it computes the Montgomery constants of the field and the order,
the generator and b in each curve's field form, and the precomputed
base-point tables of the P-224 and P-256 methods, and writes them as one C++
header. Before writing anything it checks the parameters: p and n prime, the
generator on the curve and of order n.

usage: ecgen.py OUTPUT
"""

import sys

# name, p, n, b, Gx, Gy, field form ('plain' or 'mont')
CURVES = [
    ("p224",
     2**224 - 2**96 + 1,
     0xffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d,
     0xb4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4,
     0xb70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21,
     0xbd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34,
     "plain"),
    ("p256",
     2**256 - 2**224 + 2**192 + 2**96 - 1,
     0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551,
     0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b,
     0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
     0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5,
     "mont"),
    ("p384",
     2**384 - 2**128 - 2**96 + 2**32 - 1,
     int("ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf"
         "581a0db248b0a77aecec196accc52973", 16),
     int("b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875a"
         "c656398d8a2ed19d2a85c8edd3ec2aef", 16),
     int("aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a38"
         "5502f25dbf55296c3a545e3872760ab7", 16),
     int("3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c0"
         "0a60b1ce1d7e819d7a431d7c90ea0e5f", 16),
     "mont"),
    ("p521",
     2**521 - 1,
     int("01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
         "fffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e9138"
         "6409", 16),
     int("0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef1"
         "09e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b50"
         "3f00", 16),
     int("00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d"
         "3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5"
         "bd66", 16),
     int("011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e"
         "662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd1"
         "6650", 16),
     "mont"),
]

M64 = (1 << 64) - 1


def is_probable_prime(n):
    if n < 2:
        return False
    small = [2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47]
    for q in small:
        if n % q == 0:
            return n == q
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for a in small:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


class Curve:
    def __init__(self, name, p, n, b, gx, gy, form):
        self.name, self.p, self.n, self.b = name, p, n, b
        self.g = (gx, gy)
        self.form = form
        self.a = p - 3

    def add(self, P, Q):
        """Affine addition; None is the point at infinity."""
        p = self.p
        if P is None:
            return Q
        if Q is None:
            return P
        (x1, y1), (x2, y2) = P, Q
        if x1 == x2:
            if (y1 + y2) % p == 0:
                return None
            lam = (3 * x1 * x1 + self.a) * pow(2 * y1, -1, p) % p
        else:
            lam = (y2 - y1) * pow(x2 - x1, -1, p) % p
        x3 = (lam * lam - x1 - x2) % p
        return (x3, (lam * (x1 - x3) - y1) % p)

    def mul(self, k, P):
        R = None
        while k:
            if k & 1:
                R = self.add(R, P)
            P = self.add(P, P)
            k >>= 1
        return R

    def on_curve(self, P):
        x, y = P
        return (y * y - (x * x * x + self.a * x + self.b)) % self.p == 0


def words(v, count):
    assert 0 <= v < 1 << (64 * count)
    return [(v >> (64 * i)) & M64 for i in range(count)]


def width(v):
    return (v.bit_length() + 63) // 64


def fmt_words(ws, per_line=4, indent="    "):
    lines = []
    for i in range(0, len(ws), per_line):
        lines.append(indent + ", ".join("0x%016x" % w for w in ws[i:i + per_line]) + ",")
    return "\n".join(lines)


def emit_array(out, name, ws, per_line=4):
    out.append("alignas(64) inline constexpr uint64_t %s[%d] = {" % (name, len(ws)))
    out.append(fmt_words(ws, per_line))
    out.append("};")


def check(c):
    assert is_probable_prime(c.p), c.name
    assert is_probable_prime(c.n), c.name
    assert c.on_curve(c.g), c.name
    assert c.mul(c.n, c.g) is None, c.name
    assert c.p > c.n and c.p < 2 * c.n, c.name


def curve_constants(out, c):
    w = width(c.p)
    wn = width(c.n)
    R = 1 << (64 * w)
    Rn = 1 << (64 * wn)

    def form(v):
        return v % c.p if c.form == "plain" else v * R % c.p

    pre = "k_" + c.name
    out.append("// %s: field and order words, Montgomery constants, generator and b" % c.name)
    out.append("inline constexpr int %s_width = %d;" % (pre, w))
    out.append("inline constexpr int %s_order_width = %d;" % (pre, wn))
    emit_array(out, pre + "_p", words(c.p, w))
    emit_array(out, pre + "_p_rr", words(R * R % c.p, w))
    out.append("inline constexpr uint64_t %s_p_n0 = 0x%016x;" % (pre, (-pow(c.p, -1, 1 << 64)) & M64))
    emit_array(out, pre + "_n", words(c.n, wn))
    emit_array(out, pre + "_n_rr", words(Rn * Rn % c.n, wn))
    out.append("inline constexpr uint64_t %s_n_n0 = 0x%016x;" % (pre, (-pow(c.n, -1, 1 << 64)) & M64))
    emit_array(out, pre + "_gx", words(form(c.g[0]), w))
    emit_array(out, pre + "_gy", words(form(c.g[1]), w))
    emit_array(out, pre + "_one", words(form(1), w))
    emit_array(out, pre + "_b", words(form(c.b), w))
    out.append("")


def p224_limbs(v):
    return [(v >> (56 * i)) & ((1 << 56) - 1) for i in range(4)]


def p224_reduced_limbs(v):
    """Limbs 0..2 of 56 bits and the rest in limb 3 (below 2^225)."""
    return [(v >> (56 * i)) & ((1 << 56) - 1) for i in range(3)] + [v >> 168]


def p224_table(out, c):
    """Two comb tables of 16 points: table 0 entry j is
    (j0 + j1 2^56 + j2 2^112 + j3 2^168) G, table 1 is 2^28 times that; X, Y
    and Z as four 56-bit limbs each, Z = 1, entry 0 all zero."""
    ws = []
    for t in range(2):
        for j in range(16):
            k = sum(((j >> bit) & 1) << (56 * bit) for bit in range(4)) << (28 * t)
            P = c.mul(k, c.g) if k else None
            if P is None:
                ws += [0] * 12
            else:
                ws += p224_limbs(P[0]) + p224_limbs(P[1]) + p224_limbs(1)
    out.append("// p and 2p of P-224 as 56-bit limbs, the reduced forms of zero")
    emit_array(out, "k_p224_p_limbs", p224_reduced_limbs(c.p))
    emit_array(out, "k_p224_2p_limbs", p224_reduced_limbs(2 * c.p))
    out.append("// P-224 comb tables [table][entry][X0..3, Y0..3, Z0..3], 56-bit limbs")
    emit_array(out, "k_p224_base_table", ws)
    out.append("")


def p256_table(out, c):
    """37 sub-tables of 64 affine points: sub-table i entry j is
    (j + 1) 2^(7 i) G, X then Y in Montgomery form."""
    R = 1 << 256
    ws = []
    B = c.g
    for i in range(37):
        P = B
        for j in range(64):
            ws += words(P[0] * R % c.p, 4) + words(P[1] * R % c.p, 4)
            P = c.add(P, B)
        for _ in range(7):
            B = c.add(B, B)
    out.append("// P-256 base-point table [window][entry][X0..3, Y0..3], Montgomery form")
    emit_array(out, "k_p256_base_table", ws)
    out.append("")


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    curves = {c[0]: Curve(*c) for c in CURVES}
    out = ["// Generated by tools/ecgen/ecgen.py from the curve parameters; do not edit.",
           "#pragma once", "", "#include <cstdint>", "", "namespace ec_tables {", ""]
    for c in curves.values():
        check(c)
        curve_constants(out, c)
    p224_table(out, curves["p224"])
    p256_table(out, curves["p256"])
    out.append("}  // namespace ec_tables")
    text = "\n".join(out) + "\n"
    try:
        with open(sys.argv[1]) as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(sys.argv[1], "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
