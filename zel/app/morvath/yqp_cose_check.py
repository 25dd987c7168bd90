#!/usr/bin/env python3
"""Checks a signed anti-rollback counter reply of the remote-provisioning
operation 6, independently of the code that made it: argv[1] is the reply
(200 bytes) as hex, argv[2] the counter value expected, argv[3] the device's
P-256 public key (x || y) as hex. Prints "ok" or the first problem."""

import struct
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils


def main():
    reply = bytes.fromhex(sys.argv[1])
    u = int(sys.argv[2])
    pub = bytes.fromhex(sys.argv[3])
    op, status, w2, w3, len1, len2 = struct.unpack_from("<IiIIII", reply, 0)
    assert (op, status, w2, w3, len1, len2) == (0x80000006, 0, 0, 0, 19, 157), "header"
    assert len(reply) == 24 + len1 + len2, "length"
    tbs = reply[24:24 + len1]
    signed = reply[24 + len1:]

    assert cbor2.loads(tbs) == ["Signature1", b"\xa1\x01\x26", b"", bytes([u])], "Sig_structure"
    assert cbor2.dumps(cbor2.loads(tbs)) == tbs, "Sig_structure not canonical"

    protected, unprotected, payload, sig = cbor2.loads(signed)
    assert cbor2.dumps([protected, unprotected, payload, sig]) == signed, "COSE_Sign1 not canonical"
    assert cbor2.loads(protected) == {1: -7}, "protected header"
    assert payload == bytes([u]), "payload"
    assert list(unprotected) == [4], "unprotected header"
    key = cbor2.loads(unprotected[4])
    assert key == {1: 2, 3: -7, 4: [2], -1: 1, -2: pub[:32], -3: pub[32:]}, "COSE_Key"
    assert len(sig) == 64, "signature length"

    point = ec.EllipticCurvePublicNumbers(int.from_bytes(pub[:32], "big"),
                                          int.from_bytes(pub[32:], "big"), ec.SECP256R1())
    der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        point.public_key().verify(der, tbs, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        print("bad signature")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print("mismatch:", e)
        sys.exit(1)
