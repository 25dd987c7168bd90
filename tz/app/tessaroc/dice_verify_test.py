#!/usr/bin/env python3
"""Checks the DICE library's driver against an independent computation.

Usage: dice_verify_test.py DRIVER [EMULATOR...]

The layer is recomputed here with hashlib/hmac (SHA-512, HKDF-SHA512) and
python3-cryptography (Ed25519, P-384), the structures with python3-cbor2.
CDIs, Ed25519 certificates and signatures must be byte-equal; an ES384
signature (random nonce) must verify, and every other byte must be equal.
Every structure must decode and re-encode to the same bytes.
"""
import hashlib
import random
import subprocess
import sys

import cbor2
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

from dice_oracle import ASYM_SALT, cert_id_hex, es384_verifies, hkdf, p384_key

rng = random.Random(0x7e55a20c)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def sha512(b):
    return hashlib.sha512(b).digest()


def ed25519_key(seed):
    key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    return key, key.public_key().public_bytes(*raw)


def p384_scalar():
    value = ec.generate_private_key(ec.SECP384R1()).private_numbers().private_value
    return value.to_bytes(48, "big")


def roundtrips(data, what):
    try:
        check(cbor2.dumps(cbor2.loads(data)) == data, what + ": re-encoding differs")
    except Exception as e:  # noqa: BLE001 - any decoder failure is a finding
        failures.append(f"{what}: does not decode ({e})")


def sign1_expected(alg, payload, aad, sign):
    """The COSE_Sign1 bytes and its Sig_structure for a signing function."""
    protected = cbor2.dumps({1: alg})
    to_sign = cbor2.dumps(["Signature1", protected, aad, payload])
    return protected, to_sign, cbor2.dumps([protected, {}, payload, sign(to_sign)])


def check_sign1(what, alg, out, expected, to_sign, es384_xy=None):
    roundtrips(out, what)
    if alg == -8:
        check(out == expected, what + ": COSE_Sign1 differs")
        return
    # ES384: all but the 96 signature bytes equal, and the signature verifies.
    check(len(out) == len(expected) and out[:-96] == expected[:-96],
          what + ": COSE_Sign1 differs outside the signature")
    check(es384_verifies(es384_xy, out[-96:], to_sign), what + ": ES384 signature does not verify")


# ---- requests ----

requests = []  # (line, checker)


def request(line, checker):
    requests.append((line, checker))


def kv(**fields):
    return " ".join(f"{k}={v.hex() if isinstance(v, bytes) else v}" for k, v in fields.items())


def layer_case(name, build, inputs, cap, artifacts=None):
    fields = dict(build=build, **inputs)
    if cap is not None:
        fields["cap"] = cap
    if artifacts is not None:
        fields["artifacts"] = artifacts
    request("layer " + kv(**fields),
            lambda reply: check_layer(name, build, inputs, cap, artifacts, reply))


def check_layer(name, build, inp, cap, artifacts, reply):
    what = f"layer {name}"
    check(reply["result"] == 0, f"{what}: result {reply['result']}")
    mode = bytes([inp["mode"] & 0xFF])
    descriptor = inp["config_type"] == 1
    config_input = sha512(inp["config"]) if descriptor else inp["config"]
    attest_input = inp["code_hash"] + config_input + inp["auth_hash"] + mode + inp["hidden"]
    seal_input = inp["auth_hash"] + mode + inp["hidden"]
    next_attest = hkdf(32, inp["cdi_attest"], sha512(attest_input), b"CDI_Attest")
    next_seal = hkdf(32, inp["cdi_seal"], sha512(seal_input), b"CDI_Seal")
    check(reply["next_attest"] == next_attest, what + ": next attestation CDI differs")
    check(reply["next_seal"] == next_seal, what + ": next sealing CDI differs")
    if cap is None:
        check(reply["cert"] == b"", what + ": a certificate without being asked")
        return

    _, subject_pub = ed25519_key(hkdf(32, next_attest, ASYM_SALT, b"Key Pair"))
    if build == "b":
        authority, authority_pub = ed25519_key(hkdf(32, inp["cdi_attest"], ASYM_SALT, b"Key Pair"))
        alg, sign = -8, authority.sign
    else:
        authority, authority_pub = p384_key(artifacts[1786:1834])
        alg, sign = -35, lambda m: b"\0" * 96
    cose_key = cbor2.dumps({1: 1, 3: -8, 4: [2], -1: 6, -2: subject_pub})
    check(len(cose_key) == 45, what + ": COSE_Key size")
    claims = {1: cert_id_hex(authority_pub), 2: cert_id_hex(subject_pub),
              -4670545: inp["code_hash"]}
    if inp["code_desc"]:
        claims[-4670546] = inp["code_desc"]
    claims[-4670548] = inp["config"]
    if descriptor:
        claims[-4670547] = sha512(inp["config"])
    claims[-4670549] = inp["auth_hash"]
    if inp["auth_desc"]:
        claims[-4670550] = inp["auth_desc"]
    claims[-4670551] = mode
    claims[-4670552] = cose_key
    claims[-4670553] = b"\x20"
    payload = cbor2.dumps(claims)
    _, to_sign, expected = sign1_expected(alg, payload, b"", sign)
    cert = reply["cert"]
    check(reply["cert_len"] == len(expected), f"{what}: length {reply['cert_len']}")
    check_sign1(what, alg, cert, expected, to_sign, authority_pub)
    for ident in (claims[1], claims[2]):
        check(ident[0] in "01234567", what + ": id with the top bit set")
    try:
        claims_bytes = cbor2.loads(cert)[2]
        roundtrips(claims_bytes, what + " claims")
        roundtrips(cbor2.loads(claims_bytes)[-4670552], what + " COSE_Key")
    except Exception as e:  # noqa: BLE001 - any decoder failure is a finding
        failures.append(f"{what}: claims do not decode ({e})")


def random_inputs(config_type, with_descs, zero=False):
    r = (lambda n: b"\0" * n) if zero else rand
    config = (cbor2.dumps({-70002: "comp%d" % rng.randrange(100), -70003: rng.getrandbits(40)})
              if config_type == 1 else r(64))
    return dict(cdi_attest=r(32), cdi_seal=r(32), code_hash=r(64),
                code_desc=rand(rng.randrange(1, 300)) if with_descs else b"",
                config_type=config_type, config=config, auth_hash=r(64),
                auth_desc=rand(rng.randrange(1, 70)) if with_descs else b"",
                mode=0 if zero else rng.choice([0, 1, 2, 3, 0x1FF, 0xFFFFFF02]), hidden=r(64))


def artifacts_block():
    block = bytearray(rand(1834))
    block[1786:1834] = p384_scalar()
    return bytes(block)


for build in ("a", "b"):
    for i in range(8):
        config_type, with_descs = i % 2, (i // 2) % 2 == 1
        layer_case(f"{build}{i}", build, random_inputs(config_type, with_descs), 1024,
                   artifacts_block() if build == "a" else None)
    layer_case(f"{build} zero", build, random_inputs(0, False, zero=True), 1024,
               artifacts_block() if build == "a" else None)
    layer_case(f"{build} no certificate", build, random_inputs(1, True), None,
               artifacts_block() if build == "a" else None)


def desc_case(flags, name, version, security):
    entries = {}
    if flags & 1:
        entries[-70002] = name
    if flags & 2:
        entries[-70003] = version
    if flags & 4:
        entries[-70004] = None
    if flags & 8:
        entries[-70005] = security
    if flags & 16:
        entries[-70006] = None
    expected = cbor2.dumps(entries)
    fields = kv(flags=flags, name=name.encode(), version=version, security=security)

    def exact(reply):
        what = f"descriptor {flags:#x}"
        check(reply["result"] == 0 and reply["out"] == expected, what + ": encoding differs")
        roundtrips(reply["out"], what)

    def short(reply):
        check(reply["result"] == 2 and reply["len"] == len(expected),
              f"descriptor {flags:#x}, one byte short: {reply['result']} {reply['len']}")

    request(f"desc {fields} cap={len(expected)}", exact)
    request(f"desc {fields} cap={len(expected) - 1}", short)


for flags in (0, 3, 0x11, 0x1F, *[rng.randrange(32) for _ in range(6)]):
    desc_case(flags, "c%d" % rng.randrange(10**6), rng.getrandbits(64), rng.getrandbits(64))


def sign1_case(alg, aad, payload):
    key = rand(32) if alg == -8 else p384_scalar()
    if alg == -8:
        signer, public = ed25519_key(key)
        sign = signer.sign
    else:
        signer, public = p384_key(key)
        sign = lambda m: b"\0" * 96  # noqa: E731
    _, to_sign, expected = sign1_expected(alg, payload, aad, sign)
    needed = max(len(expected), len(to_sign))
    fields = kv(alg=alg, key=key, aad=aad, payload=payload)
    what = f"sign1 {alg} aad {len(aad)} payload {len(payload)}"

    def exact(reply):
        check(reply["result"] == 0 and reply["len"] == len(expected), f"{what}: {reply['result']}")
        check_sign1(what, alg, reply["out"], expected, to_sign, public)

    def short(reply):
        check(reply["result"] == 2 and reply["len"] == needed,
              f"{what}, one byte short: {reply['result']} {reply['len']}")

    request(f"sign1 {fields} cap={needed}", exact)
    request(f"sign1 {fields} cap={needed - 1}", short)


for alg in (-8, -35):
    for aad_len, payload_len in ((0, 0), (0, 1), (5, 23), (24, 300), (400, 12), (70000, 3)):
        sign1_case(alg, rand(aad_len), rand(payload_len))


# ---- run ----

def parse(line):
    reply = {}
    for word in line.split():
        key, _, value = word.partition("=")
        if key in ("result", "len", "cert_len"):
            reply[key] = int(value)
        else:
            reply[key] = bytes.fromhex(value)
    return reply


command = sys.argv[2:] + [sys.argv[1]]
stdin = "".join(line + "\n" for line, _ in requests)
proc = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=500)
if proc.returncode != 0:
    sys.exit(f"driver failed ({proc.returncode}): {proc.stderr}")
lines = proc.stdout.splitlines()
if len(lines) != len(requests):
    sys.exit(f"driver answered {len(lines)} of {len(requests)} requests: {proc.stderr}")
for (_, checker), line in zip(requests, lines):
    checker(parse(line))

for f in failures:
    print("FAIL:", f)
print(f"{len(requests)} requests, {len(failures)} failures")
sys.exit(1 if failures else 0)
