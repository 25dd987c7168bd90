#!/usr/bin/env python3
"""Synthetic first-stage DICE data for morvath's DICE port, and an independent
check of the artifacts it answers with (cbor2 and cryptography only).

  dice_chain.py make OUT [--tag TEXT] [--mode-word N]
      writes the import page's 1316 bytes: cert[0], cert[1] (542 bytes each,
      at 0 and 544), the code hash, CDI_Attest, CDI_Seal, the root key and the
      mode word. cert[0] is the root's certificate of an intermediate key,
      cert[1] the intermediate's certificate of the key that CDI_Attest gives.

  dice_chain.py check BL1 REPLY [--absorb HEX]... [--zel1 N] [--zelf N]
                      [--sjtag-state N] [--sjtag-alive N] [--mode N]
      checks the 1846-byte reply of command 110 against the imported data,
      the absorbed measurements (each 48 bytes, in order) and the expected
      configuration inputs and mode. Prints "ok" or fails with the reason.
"""
import argparse
import hashlib
import hmac
import os
import struct
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "tz", "app", "tessaroc"))
from dice_oracle import ASYM_SALT, cert_id_hex, es384_verifies, hkdf  # noqa: E402

P384_N = int("ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf"
             "581a0db248b0a77aecec196accc52973", 16)
CERT_LEN = 542
RSP_LEN = 1846


def p384_key_from_seed(seed):
    """HKDF-SHA-512 (empty salt) with candidate testing: d = candidate + 1
    for the first candidate (info = one counter byte) at most n - 2."""
    prk = hmac.new(b"", seed, hashlib.sha512).digest()
    for c in range(255):
        cand = int.from_bytes(hmac.new(prk, bytes([c, 1]), hashlib.sha512).digest()[:48], "big")
        if cand <= P384_N - 2:
            return cand + 1
    raise ValueError("no key")


def key_of(d):
    return ec.derive_private_key(d, ec.SECP384R1())


def xy(key):
    n = key.public_key().public_numbers()
    return n.x.to_bytes(48, "big") + n.y.to_bytes(48, "big")


def cdi_key(cdi):
    return key_of(p384_key_from_seed(hkdf(32, cdi, ASYM_SALT, b"Key Pair")))


def neg_key(k):
    return b"\x3a" + struct.pack(">I", -1 - k)


def payload(issuer_pub, subject_pub, code_hash, config, auth_hash, mode):
    """The 434-byte claims map, written byte by byte in its fixed form."""
    p = b"\xa8"
    p += b"\x01\x78\x28" + cert_id_hex(issuer_pub).encode()
    p += b"\x02\x78\x28" + cert_id_hex(subject_pub).encode()
    p += neg_key(-4670545) + b"\x58\x40" + code_hash
    p += neg_key(-4670548) + b"\x58\x40" + config
    p += neg_key(-4670549) + b"\x58\x40" + auth_hash
    p += neg_key(-4670551) + b"\x41" + bytes([mode])
    cose_key = (b"\xa6\x01\x02\x03\x38\x22\x04\x81\x02\x20\x02\x21\x58\x30" + subject_pub[:48] +
                b"\x22\x58\x30" + subject_pub[48:])
    assert len(cose_key) == 113
    p += neg_key(-4670552) + b"\x58\x71" + cose_key
    p += neg_key(-4670553) + b"\x41\x20"
    assert len(p) == 434
    return p


PROTECTED = b"\xa1\x01\x38\x22"


def sig_structure(pl):
    s = b"\x84\x6aSignature1\x44" + PROTECTED + b"\x40\x59\x01\xb2" + pl
    assert len(s) == 455
    return s


def sign_cert(pl, signer):
    der = signer.sign(sig_structure(pl), ec.ECDSA(hashes.SHA384()))
    r, s = decode_dss_signature(der)
    c = b"\x84\x44" + PROTECTED + b"\xa0\x59\x01\xb2" + pl + b"\x58\x60" + r.to_bytes(48, "big") + \
        s.to_bytes(48, "big")
    assert len(c) == CERT_LEN
    return c


def verify_cert(cert, pub):
    if not es384_verifies(pub, cert[446:542], sig_structure(cert[10:444])):
        raise InvalidSignature()


def subject_pub(cert):
    """Subject key of a certificate, read through cbor2."""
    arr = cbor2.loads(cert)
    assert isinstance(arr, list) and len(arr) == 4, "not a COSE_Sign1"
    assert cbor2.loads(arr[0]) == {1: -35}, "protected header"
    assert arr[1] == {}, "unprotected header"
    claims = cbor2.loads(arr[2])
    assert len(claims) == 8, "claims"
    key = cbor2.loads(claims[-4670552])
    assert key == {1: 2, 3: -35, 4: [2], -1: 2, -2: key[-2], -3: key[-3]}, "COSE_Key"
    assert claims[-4670553] == b"\x20", "key usage"
    return key[-2] + key[-3], claims


def config_value(zel1, zelf, sjtag_state, sjtag_alive):
    # The fixed form: 4-byte and 8-byte arguments whatever the value.
    c = (b"\xa4" + neg_key(-70003) + b"\x1a\x00\xce\xf4\x13" + neg_key(-70005) + b"\x1b" +
         bytes([zel1 & 0xFF, zelf & 0xFF, 0, 0xce, 0xf4, 0x13, 0, 0]) + neg_key(-71004) +
         b"\x48" + struct.pack("<II", sjtag_state, sjtag_alive) + neg_key(-71005) + b"\x58\x12" +
         bytes(18))
    assert len(c) == 64
    m = cbor2.loads(c)
    assert m[-70003] == 0x00cef413 and m[-71005] == bytes(18)
    return c


def make(args):
    tag = args.tag.encode()
    h = lambda what: hashlib.sha512(tag + b"/" + what).digest()
    root = key_of(int.from_bytes(h(b"root")[:47], "big") + 1)
    mid = key_of(int.from_bytes(h(b"mid")[:47], "big") + 1)
    cdi_attest, cdi_seal = h(b"attest")[:32], h(b"seal")[:32]
    code_hash = h(b"code")
    bl1_key = cdi_key(cdi_attest)
    c0 = sign_cert(payload(xy(root), xy(mid), h(b"c0"), h(b"c0cfg"), hashlib.sha512(xy(root)).digest(),
                           1), root)
    c1 = sign_cert(payload(xy(mid), xy(bl1_key), h(b"c1"), h(b"c1cfg"),
                           hashlib.sha512(xy(mid)).digest(), 1), mid)
    page = (c0 + b"\0\0" + c1 + b"\0\0" + code_hash + cdi_attest + cdi_seal + xy(root) +
            struct.pack("<I", args.mode_word))
    assert len(page) == 1316
    open(args.out, "wb").write(page)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def check(args):
    bl1 = open(args.bl1, "rb").read()
    rsp = open(args.reply, "rb").read()
    if len(rsp) != RSP_LEN:
        fail("reply of %d bytes" % len(rsp))
    c0, c1 = bl1[0:542], bl1[544:1086]
    code_hash, cdi_attest, cdi_seal, root = bl1[1088:1152], bl1[1152:1184], bl1[1184:1216], \
        bl1[1216:1312]
    for a in args.absorb:
        arg = bytes.fromhex(a)
        assert len(arg) == 48
        code_hash = hashlib.sha512(b"\x07" + code_hash + arg).digest()

    if struct.unpack("<III", rsp[:12]) != (0x80000001, 0, 1834):
        fail("header %s" % rsp[:12].hex())
    art = rsp[12:]
    if art[0:96] != root:
        fail("root key")
    if art[96:638] != c0 or art[638:1180] != c1:
        fail("first-stage certificates")
    cert3, next_attest, next_seal, priv = art[1180:1722], art[1722:1754], art[1754:1786], \
        art[1786:1834]

    # The chain: cert 1 under the root key, cert 2 under cert 1's subject,
    # cert 3 under cert 2's subject.
    try:
        verify_cert(c0, root)
        k1, _ = subject_pub(c0)
        verify_cert(c1, k1)
        k2, _ = subject_pub(c1)
        verify_cert(cert3, k2)
    except InvalidSignature:
        fail("a signature of the chain does not verify")
    k3, claims = subject_pub(cert3)

    # The layer's inputs and the derivation, recomputed.
    config = config_value(args.zel1, args.zelf, args.sjtag_state, args.sjtag_alive)
    auth_hash = hashlib.sha512(root).digest()
    mode = args.mode
    hidden = bytes(64)
    attest_in = code_hash + config + auth_hash + bytes([mode]) + hidden
    seal_in = auth_hash + bytes([mode]) + hidden
    assert len(attest_in) == 257 and len(seal_in) == 129
    want_attest = hkdf(32, cdi_attest, hashlib.sha512(attest_in).digest(), b"CDI_Attest")
    want_seal = hkdf(32, cdi_seal, hashlib.sha512(seal_in).digest(), b"CDI_Seal")
    if next_attest != want_attest or next_seal != want_seal:
        fail("next CDIs")
    d = p384_key_from_seed(hkdf(32, want_attest, ASYM_SALT, b"Key Pair"))
    if priv != d.to_bytes(48, "big"):
        fail("private key")
    if xy(key_of(int.from_bytes(priv, "big"))) != k3:
        fail("private key does not give cert 3's key")
    authority = cdi_key(cdi_attest)
    if xy(authority) != k2:
        fail("cert 2's subject is not the key of the imported CDI_Attest")
    if claims[1] != cert_id_hex(xy(authority)) or claims[2] != cert_id_hex(k3):
        fail("issuer or subject id")
    if claims[-4670545] != code_hash or claims[-4670548] != config or \
            claims[-4670549] != auth_hash or claims[-4670551] != bytes([mode]):
        fail("claims")
    # Every byte but the signature, against the fixed form.
    want = b"\x84\x44" + PROTECTED + b"\xa0\x59\x01\xb2" + \
        payload(xy(authority), k3, code_hash, config, auth_hash, mode) + b"\x58\x60"
    if cert3[:446] != want:
        diff = next(i for i in range(446) if cert3[i] != want[i])
        fail("certificate byte %d" % diff)
    print("ok")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="op", required=True)
    m = sub.add_parser("make")
    m.add_argument("out")
    m.add_argument("--tag", default="morvath test chain")
    m.add_argument("--mode-word", type=lambda s: int(s, 0), default=1)
    c = sub.add_parser("check")
    c.add_argument("bl1")
    c.add_argument("reply")
    c.add_argument("--absorb", action="append", default=[])
    for name in ("zel1", "zelf", "sjtag-state", "sjtag-alive", "mode"):
        c.add_argument("--" + name, type=lambda s: int(s, 0), default=0)
    args = ap.parse_args()
    make(args) if args.op == "make" else check(args)


if __name__ == "__main__":
    main()
