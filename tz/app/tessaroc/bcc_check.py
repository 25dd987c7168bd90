#!/usr/bin/env python3
"""tessaroc's answers decoded and verified independently (python3-cbor2 and
python3-cryptography only).

  bcc_check.py decode bcc|artifacts|sign FILE [--reveal]
      prints a reply payload decoded: COSE_Key fields, each certificate's
      algorithm and claims by name, the CDIs as fingerprints (in full with
      --reveal), a signature's headers and payload.
  bcc_check.py reply bcc|artifacts|sign|none FILE [--reveal] [--out PAYLOAD]
      a whole reply of the port: the reply command, the status by name and
      the payload decoded as above (kept in PAYLOAD with --out).
  bcc_check.py chain FILE
      verifies a boot certificate chain [COSE_Key, certificate...]: each
      certificate is signed by the key before it, names that key's id as
      issuer and its own key's id as subject. Prints "ok" and the leaf.
  bcc_check.py sign1 FILE --bcc BCC --data HEX [--aad HEX]
      verifies a COSE_Sign1 under the leaf key of the chain in BCC and that
      its payload is the data.
  bcc_check.py swbcc FILE --seed HEX
  bcc_check.py swsign FILE --seed HEX --data HEX [--aad HEX]
  bcc_check.py swartifacts FILE --uds HEX --rom FILE --mode N
      the software chain recomputed byte for byte: the self-signed chain and
      an EdDSA signature of the session (or test) key from its seed, the DICE
      artifacts of the OBL layer measured from the ROM heap over the UDS.
  bcc_check.py handover FILE --bcc BCC --cdi-attest HEX --cdi-seal HEX
      checks the normal world's handover: its chain opens with the chain in
      BCC (key and certificates), its new layer is signed by BCC's leaf, and
      its CDIs and claims are those of the layer computed here from the
      coprocessor's CDIs given.
"""
import argparse
import hashlib
import os
import struct
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dice_oracle import ASYM_SALT, cert_id_hex, es384_verifies, hkdf  # noqa: E402

ALG = {-8: "EdDSA", -35: "ES384", -7: "ES256"}
KTY = {1: "OKP", 2: "EC2"}
CRV = {1: "P-256", 2: "P-384", 6: "Ed25519"}
MODE = {0: "not configured", 1: "normal", 2: "debug", 3: "maintenance"}
CLAIMS = [
    (1, "issuer"), (2, "subject"), (-4670545, "code hash"), (-4670546, "code descriptor"),
    (-4670548, "configuration descriptor"), (-4670547, "configuration hash"),
    (-4670549, "authority hash"), (-4670550, "authority descriptor"), (-4670551, "mode"),
    (-4670552, "subject public key"), (-4670553, "key usage"),
]
CONFIG_NAMES = {-70002: "component name", -70003: "component version", -70004: "resettable",
                -70005: "security version", -70006: "rot"}
MAC_TAG = 3722362
OS_ERRORS = [
    "GENERIC", "NOT_FOUND", "NOT_READY", "NO_MSG", "NO_MEMORY", "ALREADY_STARTED", "NOT_VALID",
    "INVALID_ARGS", "NOT_ENOUGH_BUFFER", "NOT_SUSPENDED", "OBJECT_DESTROYED", "NOT_BLOCKED",
    "TIMED_OUT", "ALREADY_EXISTS", "CHANNEL_CLOSED", "OFFLINE", "NOT_ALLOWED", "BAD_PATH",
    "ALREADY_MOUNTED", "IO", "NOT_DIR", "NOT_FILE", "RECURSE_TOO_DEEP", "NOT_SUPPORTED", "TOO_BIG",
    "CANCELLED", "NOT_IMPLEMENTED", "CHECKSUM_FAIL", "CRC_FAIL", "CMD_UNKNOWN", "BAD_STATE",
    "BAD_LEN", "BUSY", "THREAD_DETACHED", "I2C_NACK", "ALREADY_EXPIRED", "OUT_OF_RANGE",
    "NOT_CONFIGURED", "NOT_MOUNTED", "FAULT", "NO_RESOURCES", "BAD_HANDLE", "ACCESS_DENIED",
    "PARTIAL_WRITE",
]
# Positive statuses: the encrypt-and-sign service's, passed through.
IECS_STATUS = {1: "IECS_STATUS_INVALID", 2: "IECS_STATUS_NO_MEMORY", 3: "IECS_STATUS_FAILURE",
               4: "IECS_STATUS_IO", 5: "IECS_STATUS_AUTH_FAILED"}


def status_name(st):
    if st == 0:
        return "NO_ERROR"
    if -len(OS_ERRORS) <= st < 0:
        return "ERR_" + OS_ERRORS[-st - 1]
    return IECS_STATUS.get(st, "unknown")


class Bad(Exception):
    pass


def need(cond, why):
    if not cond:
        raise Bad(why)


def fingerprint(b):
    return "sha256:" + hashlib.sha256(b).hexdigest()[:16]


def short(b):
    return b.hex() if len(b) <= 16 else b[:8].hex() + "..." + b[-4:].hex() + " (%d bytes)" % len(b)


def cose_key_bytes(key):
    """The bytes a certificate id is made of: x for Ed25519, x || y for EC2."""
    need(isinstance(key, dict), "COSE_Key is not a map")
    if key.get(1) == 1:
        need(key.get(3) == -8 and key.get(-1) == 6 and len(key.get(-2, b"")) == 32,
             "Ed25519 COSE_Key fields")
        return key[-2]
    need(key.get(1) == 2 and key.get(3) == -35 and key.get(-1) == 2, "P-384 COSE_Key fields")
    need(len(key.get(-2, b"")) == 48 and len(key.get(-3, b"")) == 48, "P-384 coordinates")
    return key[-2] + key[-3]


def describe_key(key, indent):
    parts = []
    for label, name, table in ((1, "kty", KTY), (3, "alg", ALG), (-1, "crv", CRV)):
        if label in key:
            parts.append("%s %s" % (name, table.get(key[label], key[label])))
    if 4 in key:
        parts.append("key_ops %s" % key[4])
    print(indent + "COSE_Key: " + ", ".join(parts))
    for label, name in ((-2, "x"), (-3, "y")):
        if label in key:
            print(indent + "  %s %s" % (name, key[label].hex()))


def as_sign1(item):
    if isinstance(item, bytes):
        item = cbor2.loads(item)
    need(isinstance(item, list) and len(item) == 4, "a COSE_Sign1 is an array of four")
    protected = cbor2.loads(item[0]) if item[0] else {}
    need(isinstance(protected, dict) and 1 in protected, "protected header without alg")
    need(item[1] == {}, "unprotected header not empty")
    return protected, item[2], item[3], item[0]


def sig_structure(protected_bytes, aad, payload):
    return cbor2.dumps(["Signature1", protected_bytes, aad, payload])


def verify_sig(alg, key, message, sig):
    if alg == -35:
        need(len(sig) == 96, "ES384 signature size")
        return es384_verifies(key[-2] + key[-3], sig, message)
    need(alg == -8 and len(sig) == 64, "EdDSA signature size")
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(key[-2]).verify(sig, message)
        return True
    except InvalidSignature:
        return False


def describe_cert(n, item, reveal):
    protected, payload, sig, _ = as_sign1(item)
    claims = cbor2.loads(payload)
    print("certificate %d: alg %s, %d claims, signature %d bytes" %
          (n, ALG.get(protected[1], protected[1]), len(claims), len(sig)))
    for label, name in CLAIMS:
        if label not in claims:
            continue
        v = claims[label]
        if label == -4670551:
            m = v[0] if len(v) == 1 else None
            print("  %s: %s (%s)" % (name, v.hex(), MODE.get(m, "?")))
        elif label == -4670552:
            print("  %s:" % name)
            describe_key(cbor2.loads(v), "    ")
        elif label == -4670548 and len(v) != 64:
            d = cbor2.loads(v)
            print("  %s: %s" % (name, ", ".join("%s %r" % (CONFIG_NAMES.get(k, k), x)
                                                   for k, x in d.items()) or "(empty)"))
        elif isinstance(v, bytes):
            print("  %s: %s" % (name, short(v)))
        else:
            print("  %s: %s" % (name, v))


def show_cdis(m, reveal):
    for label, name in ((1, "CDI_Attest"), (2, "CDI_Seal")):
        v = m[label]
        print("%s: %s" % (name, v.hex() if reveal else fingerprint(v)))


def decode(kind, data, reveal):
    obj = cbor2.loads(data)
    if kind == "bcc" and isinstance(obj, list) and obj and isinstance(obj[0], dict):
        print("boot certificate chain: %d entries, %d bytes" % (len(obj), len(data)))
        describe_key(obj[0], "")
        for i, c in enumerate(obj[1:]):
            describe_cert(i + 1, c, reveal)
    elif kind == "artifacts":
        need(isinstance(obj, dict), "DICE artifacts are a map")
        print("DICE artifacts: %d entries, %d bytes" % (len(obj), len(data)))
        show_cdis(obj, reveal)
        if 3 in obj:
            print("handover chain: %d entries" % len(obj[3]))
            describe_key(obj[3][0], "")
            for i, c in enumerate(obj[3][1:]):
                describe_cert(i + 1, c, reveal)
    elif isinstance(obj, cbor2.CBORTag) and obj.tag == MAC_TAG:
        c = obj.value
        print("MAC-key cryptogram (tag %d): %d bytes" % (MAC_TAG, len(c)))
        print("  sender key %s" % short(c[1:65]))
        print("  ephemeral key %s" % short(c[66:130]))
        print("  counter %d, length %d" % (int.from_bytes(c[130:138], "little"),
                                           int.from_bytes(c[138:142], "little")))
    else:
        protected, payload, sig, _ = as_sign1(obj)
        print("COSE_Sign1: alg %s, payload %d bytes, signature %d bytes" %
              (ALG.get(protected[1], protected[1]), len(payload), len(sig)))
        print("  payload %s" % short(payload))


def check_chain(chain):
    need(isinstance(chain, list) and len(chain) >= 2, "a chain is a key and certificates")
    key = chain[0]
    key_bytes = cose_key_bytes(key)
    for n, item in enumerate(chain[1:], 1):
        protected, payload, sig, pbytes = as_sign1(item)
        need(protected[1] == key[3], "certificate %d: alg %s under a %s key" %
             (n, protected[1], key[3]))
        need(verify_sig(protected[1], key, sig_structure(pbytes, b"", payload), sig),
             "certificate %d: signature" % n)
        claims = cbor2.loads(payload)
        need(claims[1] == cert_id_hex(key_bytes), "certificate %d: issuer id" % n)
        key = cbor2.loads(claims[-4670552])
        key_bytes = cose_key_bytes(key)
        need(claims[2] == cert_id_hex(key_bytes), "certificate %d: subject id" % n)
        need(claims[-4670553] == b"\x20", "certificate %d: key usage" % n)
    return key


def layer_cdis(cdi_attest, cdi_seal, code_hash, config, auth_hash, mode, hidden):
    att = hashlib.sha512(code_hash + hashlib.sha512(config).digest() + auth_hash + bytes([mode]) +
                         hidden).digest()
    seal = hashlib.sha512(auth_hash + bytes([mode]) + hidden).digest()
    return (hkdf(32, cdi_attest, att, b"CDI_Attest"), hkdf(32, cdi_seal, seal, b"CDI_Seal"))


def ed25519_pub(seed):
    k = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def check_layer_claims(claims, code_hash, config, auth_hash, mode, subject_pub):
    need(claims[-4670545] == code_hash, "code hash")
    need(claims[-4670548] == config, "configuration descriptor")
    need(claims[-4670547] == hashlib.sha512(config).digest(), "configuration hash")
    need(claims[-4670549] == auth_hash, "authority hash")
    need(claims[-4670551] == bytes([mode]), "mode")
    need(cbor2.loads(claims[-4670552]) ==
         {1: 1, 3: -8, 4: [2], -1: 6, -2: subject_pub}, "subject key")
    need(-4670546 not in claims and -4670550 not in claims, "no descriptors of code or authority")


def ed25519_sign(seed, message):
    return ed25519.Ed25519PrivateKey.from_private_bytes(seed).sign(message)


EDDSA_PROTECTED = b"\xa1\x01\x27"


def sw_expected_bcc(seed):
    pub = ed25519_pub(seed)
    key = {1: 1, 3: -8, 4: [2], -1: 6, -2: pub}
    desc = b"\xa0"
    ident = cert_id_hex(pub)
    claims = {1: ident, 2: ident, -4670545: bytes(64), -4670548: desc,
              -4670547: hashlib.sha512(desc).digest(), -4670549: bytes(64),
              -4670551: b"\x00", -4670552: cbor2.dumps(key), -4670553: b"\x20"}
    payload = cbor2.dumps(claims)
    sig = ed25519_sign(seed, sig_structure(EDDSA_PROTECTED, b"", payload))
    return cbor2.dumps([key, [EDDSA_PROTECTED, {}, payload, sig]])


def sw_expected_sign1(seed, data, aad):
    sig = ed25519_sign(seed, sig_structure(EDDSA_PROTECTED, aad, data))
    return cbor2.dumps([EDDSA_PROTECTED, {}, data, sig])


def sw_expected_artifacts(uds, rom, mode):
    code_hash = rom[0x790:0x7b0] + bytes(32)
    auth_hash = rom[0x740:0x760] + bytes(32)
    version = struct.unpack_from("<I", rom, 0x7d8)[0]
    desc = cbor2.dumps({-70002: "OBL", -70003: version})
    att, seal = layer_cdis(uds, uds, code_hash, desc, auth_hash, mode, bytes(64))
    return cbor2.dumps({1: att, 2: seal})


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="op", required=True)
    d = sub.add_parser("decode")
    d.add_argument("kind", choices=["bcc", "artifacts", "sign"])
    d.add_argument("file")
    d.add_argument("--reveal", action="store_true")
    r = sub.add_parser("reply")
    r.add_argument("kind", choices=["bcc", "artifacts", "sign", "none"])
    r.add_argument("file")
    r.add_argument("--reveal", action="store_true")
    r.add_argument("--out")
    c = sub.add_parser("chain")
    c.add_argument("file")
    s = sub.add_parser("sign1")
    s.add_argument("file")
    s.add_argument("--bcc", required=True)
    s.add_argument("--data", required=True)
    s.add_argument("--aad", default="")
    h = sub.add_parser("handover")
    h.add_argument("file")
    h.add_argument("--bcc", required=True)
    h.add_argument("--cdi-attest", required=True)
    h.add_argument("--cdi-seal", required=True)
    for name in ("swbcc", "swsign"):
        w = sub.add_parser(name)
        w.add_argument("file")
        w.add_argument("--seed", required=True)
        w.add_argument("--data", default="")
        w.add_argument("--aad", default="")
    w = sub.add_parser("swartifacts")
    w.add_argument("file")
    w.add_argument("--uds", required=True)
    w.add_argument("--rom", required=True)
    w.add_argument("--mode", type=int, required=True)
    a = ap.parse_args()
    data = open(a.file, "rb").read()
    try:
        if a.op == "reply":
            need(len(data) >= 12, "a reply has a 12-byte header")
            cmd, st, size = struct.unpack("<IiI", data[:12])
            payload = data[12:]
            print("reply %d, status %s (%d), payload %d bytes" % (cmd, status_name(st), st, size))
            need(size == len(payload), "payload size %d but %d bytes follow" % (size, len(payload)))
            if a.out:
                open(a.out, "wb").write(payload)
            if st == 0 and payload and a.kind != "none":
                decode(a.kind, payload, a.reveal)
            return
        if a.op == "decode":
            decode(a.kind, data, a.reveal)
            return
        if a.op == "chain":
            chain = cbor2.loads(data)
            leaf = check_chain(chain)
            need(cbor2.dumps(chain) == data, "not in the canonical encoding")
            print("ok: %d certificates verified, leaf %s key" % (len(chain) - 1,
                                                                 ALG.get(leaf[3], leaf[3])))
            return
        if a.op in ("swbcc", "swsign", "swartifacts"):
            if a.op == "swbcc":
                check_chain(cbor2.loads(data))
                want = sw_expected_bcc(bytes.fromhex(a.seed))
            elif a.op == "swsign":
                want = sw_expected_sign1(bytes.fromhex(a.seed), bytes.fromhex(a.data),
                                         bytes.fromhex(a.aad))
            else:
                want = sw_expected_artifacts(bytes.fromhex(a.uds), open(a.rom, "rb").read(),
                                             a.mode)
            need(data == want, "differs from the recomputation:\n  %s\n  %s" %
                 (data.hex(), want.hex()))
            print("ok: byte for byte")
            return
        bcc = cbor2.loads(open(a.bcc, "rb").read())
        leaf = check_chain(bcc)
        if a.op == "sign1":
            protected, payload, sig, pbytes = as_sign1(cbor2.loads(data))
            need(protected == {1: leaf[3]}, "protected header")
            need(payload == bytes.fromhex(a.data), "payload")
            need(verify_sig(leaf[3], leaf, sig_structure(pbytes, bytes.fromhex(a.aad), payload),
                            sig), "signature")
            print("ok: %s signature under the chain's leaf" % ALG[leaf[3]])
            return
        m = cbor2.loads(data)
        need(isinstance(m, dict) and sorted(m) == [1, 2, 3], "handover map")
        chain = m[3]
        need(len(chain) == len(bcc) + 1, "handover chain length")
        need(chain[0] == bcc[0], "opening key")
        for i in range(1, len(bcc) - 1):
            need(chain[i] == bcc[i], "parent certificate %d" % i)
        check_chain(chain)
        # The layer computed here: all inputs zero but the descriptor and mode 1.
        config = cbor2.dumps({-70002: "Keslin", -70006: None})
        zero = bytes(64)
        att, seal = layer_cdis(bytes.fromhex(a.cdi_attest), bytes.fromhex(a.cdi_seal), zero,
                               config, zero, 1, zero)
        need(m[1] == att and m[2] == seal, "handover CDIs")
        seed = hkdf(32, att, ASYM_SALT, b"Key Pair")
        _, payload, _, _ = as_sign1(chain[-1])
        check_layer_claims(cbor2.loads(payload), zero, config, zero, 1, ed25519_pub(seed))
        print("ok: handover CDIs and layer recomputed, %d certificates verified" % (len(chain) - 1))
    except (Bad, KeyError, IndexError, TypeError, ValueError) as e:
        print("FAIL: %s" % e)
        sys.exit(1)


if __name__ == "__main__":
    main()
