#!/usr/bin/env python3
"""Test images and secure-JTAG answers for morvath, signed with the test-only
keys beside this script (none of them goes into an app).

  fwimage.py sjtag-start [--key NAME]   the 136-byte start input (hex)
  fwimage.py sjtag-hash [--key NAME]    the 64-byte key hash the fuses hold (hex)
  fwimage.py sjtag-fuses [--key NAME]   the same as a profile "fuse_words" object
  fwimage.py sjtag-answer CHALLENGE [--key NAME]
                                        the 152-byte response to a 72-byte
                                        challenge (hex in, hex out)

Secure-JTAG data (as the block model reads it): the start input carries the
debug key's P-384 point X || Y (big-endian) in bytes 0-95, zeros after; the
key hash is SHA-512 of those 96 bytes; the response carries the ECDSA P-384
signature r || s over SHA-384 of the challenge in bytes 0-95, zeros after.
"""

import argparse
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

HERE = os.path.dirname(os.path.abspath(__file__))
SJTAG_FUSE_BIT = 0x3C00  # the fuse row the coprocessor shadows at 0x1600


def load_key(name):
    with open(os.path.join(HERE, name + '.pem'), 'rb') as f:
        return serialization.load_pem_private_key(f.read(), None)


def p384_point(key):
    n = key.public_key().public_numbers()
    return n.x.to_bytes(48, 'big') + n.y.to_bytes(48, 'big')


def sjtag_start(key):
    return p384_point(key) + bytes(136 - 96)


def sjtag_hash(key):
    return hashlib.sha512(p384_point(key)).digest()


def sjtag_answer(key, challenge):
    if len(challenge) != 72:
        raise SystemExit('a challenge is 72 bytes')
    r, s = decode_dss_signature(key.sign(challenge, ec.ECDSA(hashes.SHA384())))
    return r.to_bytes(48, 'big') + s.to_bytes(48, 'big') + bytes(152 - 96)


def fuse_words(bit, data):
    return {hex(bit + 32 * i): int.from_bytes(data[4 * i:4 * i + 4], 'little')
            for i in range(len(data) // 4)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('what')
    ap.add_argument('data', nargs='?')
    ap.add_argument('--key', default='sjtag_debug_key')
    a = ap.parse_args()
    key = load_key(a.key)
    if a.what == 'sjtag-start':
        print(sjtag_start(key).hex())
    elif a.what == 'sjtag-hash':
        print(sjtag_hash(key).hex())
    elif a.what == 'sjtag-fuses':
        print(json.dumps(fuse_words(SJTAG_FUSE_BIT, sjtag_hash(key))))
    elif a.what == 'sjtag-answer':
        print(sjtag_answer(key, bytes.fromhex(a.data)).hex())
    else:
        raise SystemExit('unknown request ' + a.what)


if __name__ == '__main__':
    sys.exit(main())
