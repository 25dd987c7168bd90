#!/usr/bin/env python3
"""An independent IECS and keybox implementation (python3-cryptography) for
dolvane's tests: it opens dolvane's cryptograms and keyboxes and makes ones
dolvane opens.

Every argument and result is hex. One command per run:
  pub PRIV                                 -> X||Y of a P-256 private key
  seal RECV_PUB SENDER_PRIV CLEAR [COUNTER [EPH_PRIV [RESERVED]]]
                                           -> the cryptogram
  open RECV_PRIV SENDER_PUB CRYPTOGRAM     -> the cleartext, or FAIL <why>
  keybox RECV_PUB SIGNER_PRIV BODY [KEY [NONCE]]
                                           -> the keybox
  unkeybox RECV_PRIV SIGNER_PUB KEYBOX     -> the body, or FAIL <why>
  schedule Z1 Z2 HEADER RECV_PUB CLEAR     -> K_enc K_iv nonce ciphertext||tag
"""

import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CURVE = ec.SECP256R1()
LABEL_CRYPT = b"\x01crypt\x00"
LABEL_IVGEN = b"\x02IVgen\x00"


def priv_key(d: bytes):
    return ec.derive_private_key(int.from_bytes(d, "big"), CURVE)


def pub_bytes(key) -> bytes:
    n = key.public_numbers()
    return n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


def pub_key(xy: bytes):
    return ec.EllipticCurvePublicKey.from_encoded_point(CURVE, b"\x04" + xy)


def ecdh(d: bytes, xy: bytes) -> bytes:
    return priv_key(d).exchange(ec.ECDH(), pub_key(xy))


def hkdf_expand_one(prk: bytes, info: bytes) -> bytes:
    # RFC 5869 expand, one block of SHA-256.
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def schedule(z1: bytes, z2: bytes, header: bytes, recv_pub: bytes):
    salt = header[130:144] + bytes(50)
    prk = hmac.new(salt, z1 + z2, hashlib.sha256).digest()
    pubkeys = b"\x04" + header[1:65] + b"\x04" + recv_pub
    k_enc = hkdf_expand_one(prk, LABEL_CRYPT + pubkeys + b"\xff")
    k_iv = hkdf_expand_one(prk, LABEL_IVGEN + pubkeys + b"\xff")
    return k_enc, k_iv


def seal(recv_pub, sender_priv, clear, counter=0, eph_priv=None, reserved=0):
    if eph_priv is None:
        eph_priv = os.urandom(31) + b"\x01"
    header = (b"\x04" + pub_bytes(priv_key(sender_priv).public_key()) + b"\x04" +
              pub_bytes(priv_key(eph_priv).public_key()) +
              struct.pack("<QIH", counter, len(clear), reserved))
    z1 = ecdh(eph_priv, recv_pub)
    z2 = ecdh(sender_priv, recv_pub)
    k_enc, k_iv = schedule(z1, z2, header, recv_pub)
    nonce = hmac.new(k_iv, clear, hashlib.sha256).digest()[:12]
    return header + nonce + AESGCM(k_enc).encrypt(nonce, clear, header)


def open_(recv_priv, sender_pub, cg):
    if len(cg) < 156:
        raise ValueError("short")
    (length,) = struct.unpack_from("<I", cg, 138)
    if length + 172 != len(cg):
        raise ValueError("length")
    if cg[0] != 4 or cg[65] != 4:
        raise ValueError("encoding")
    if cg[1:65] != sender_pub:
        raise ValueError("sender")
    z1 = ecdh(recv_priv, cg[66:130])
    z2 = ecdh(recv_priv, cg[1:65])
    recv_pub = pub_bytes(priv_key(recv_priv).public_key())
    k_enc, _ = schedule(z1, z2, cg[:144], recv_pub)
    return AESGCM(k_enc).decrypt(cg[144:156], cg[156:], cg[:144])


def keybox(recv_pub, signer_priv, body, key=None, nonce=None):
    key = key or os.urandom(32)
    nonce = nonce or os.urandom(12)
    return seal(recv_pub, signer_priv, key) + nonce + AESGCM(key).encrypt(nonce, body, None)


def unkeybox(recv_priv, signer_pub, box):
    if len(box) < 248:
        raise ValueError("short")
    key = open_(recv_priv, signer_pub, box[:204])
    return AESGCM(key).decrypt(box[204:216], box[216:], None)


def main(argv):
    h = bytes.fromhex
    cmd, args = argv[1], argv[2:]
    try:
        if cmd == "pub":
            out = pub_bytes(priv_key(h(args[0])).public_key())
        elif cmd == "seal":
            counter = int(args[3]) if len(args) > 3 else 0
            eph = h(args[4]) if len(args) > 4 and args[4] else None
            reserved = int(args[5]) if len(args) > 5 else 0
            out = seal(h(args[0]), h(args[1]), h(args[2]), counter, eph, reserved)
        elif cmd == "open":
            out = open_(h(args[0]), h(args[1]), h(args[2]))
        elif cmd == "keybox":
            out = keybox(h(args[0]), h(args[1]), h(args[2]),
                         h(args[3]) if len(args) > 3 else None,
                         h(args[4]) if len(args) > 4 else None)
        elif cmd == "unkeybox":
            out = unkeybox(h(args[0]), h(args[1]), h(args[2]))
        elif cmd == "schedule":
            z1, z2, header, recv_pub, clear = (h(a) for a in args[:5])
            k_enc, k_iv = schedule(z1, z2, header, recv_pub)
            nonce = hmac.new(k_iv, clear, hashlib.sha256).digest()[:12]
            ct = AESGCM(k_enc).encrypt(nonce, clear, header[:144])
            print(k_enc.hex(), k_iv.hex(), nonce.hex(), ct.hex())
            return 0
        else:
            print("FAIL usage")
            return 2
    except Exception as e:  # the test reads the refusal
        print("FAIL", type(e).__name__, e)
        return 0
    print(out.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
