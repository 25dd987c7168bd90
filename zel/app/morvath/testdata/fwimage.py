#!/usr/bin/env python3
"""Test images and secure-JTAG answers for morvath, signed with the test-only
keys beside this script (none of them goes into an app).

  fwimage.py sjtag-start [--key NAME]   the 136-byte start input (hex)
  fwimage.py sjtag-hash [--key NAME]    the 64-byte key hash the fuses hold (hex)
  fwimage.py sjtag-fuses [--key NAME]   the same as a profile "fuse_words" object
  fwimage.py sjtag-answer CHALLENGE [--key NAME]
                                        the 152-byte response to a 72-byte
                                        challenge (hex in, hex out)

  fwimage.py image SPEC                 a header page and body from a JSON spec
                                        (hex in a JSON object {"hdr", "body"})
  fwimage.py key-hashes                 the image keys' hashes as C arrays, for
                                        the simulator deployment's key table
  fwimage.py root-fuses ROW --key NAME  a P-384 image key's hash as the profile
                                        "fuse_words" of root key-hash row ROW

Image spec keys: type ("KRUF", "RUX", ...), gen (1, 2), key (a key file
name; "nopubkey" for an unsigned header), rsa (sign with RSA-4096 PSS), rollback,
key_index, chip_id (hex: binds the image), cfg (hex, at the generation's
configuration offset), body_size, body_byte, tamper ("sig", "body", "hdr").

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
ROOT_ROW_FUSE_BIT = 0xC00  # root key-hash row 0 (row i at + 0x100 i)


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


def pub_key_area(key, rsa_key):
    if rsa_key:
        n = key.public_key().public_numbers().n
        return n.to_bytes(512, 'big')
    return p384_point(key) + bytes(512 - 96)


def key_hash(area, rsa_key):
    bits = 4096 if rsa_key else 384
    return hashlib.sha256(area + bits.to_bytes(4, 'little')).digest()


def image(spec):
    from cryptography.hazmat.primitives.asymmetric import padding
    gen = spec.get('gen', 2)
    rsa_key = spec.get('rsa', False)
    body = bytes([spec.get('body_byte', 0x5a)]) * spec.get('body_size', 4096)
    hdr = bytearray(4096)
    name = spec.get('key', 'fw_kru_key')
    key = None if name == 'nopubkey' else load_key(name)
    hdr[0x200:0x400] = b'NOPUBKEY' * 64 if key is None else pub_key_area(key, rsa_key)
    t = spec.get('type', 'KRUF').encode().ljust(4, b'\0')
    hdr[0x400:0x404] = t
    flags = 0
    if spec.get('chip_id'):
        flags |= 1 << 2
        off = 0x440 if gen == 1 else 0x460
        hdr[off:off + 8] = bytes.fromhex(spec['chip_id'])
    flags |= (spec.get('key_index', 0) & 3) << 6
    flags |= (0 << 4 | 2 << 9) if rsa_key or key is None else (1 << 4 | 1 << 9)
    words = [gen, spec.get('rollback', 0), len(body), flags]
    for i, w in enumerate(words):
        hdr[0x404 + 4 * i:0x408 + 4 * i] = w.to_bytes(4, 'little')
    digest = hashlib.sha256(body).digest() if gen == 1 else hashlib.sha512(body).digest()
    hdr[0x420:0x420 + len(digest)] = digest
    if spec.get('cfg'):
        cfg = bytes.fromhex(spec['cfg'])
        off = 0x560 if gen == 1 else 0x580
        hdr[off:off + len(cfg)] = cfg
    signed = bytes(hdr[0x200:])
    if key is not None and rsa_key:
        sig = key.sign(signed, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
        hdr[0:512] = sig
    elif key is not None:
        r, s = decode_dss_signature(key.sign(signed, ec.ECDSA(hashes.SHA384())))
        hdr[0:96] = r.to_bytes(48, 'big') + s.to_bytes(48, 'big')
    tamper = spec.get('tamper')
    if tamper == 'sig':
        hdr[5] ^= 1
    elif tamper == 'hdr':
        hdr[0x4f0] ^= 1
    elif tamper == 'body':
        body = bytes([body[0] ^ 1]) + body[1:]
    return bytes(hdr), body


KEY_TABLE = [('morvath_kru_key_hash', 'fw_kru_key', False),
             ('morvath_kru_key2_hash', 'fw_kru2_key', False),
             ('morvath_rux_key_hash', 'fw_rux_key', False),
             ('morvath_shared_key2_hash', 'fw_shared2_key', False),
             ('morvath_wolk_key_hash', 'fw_wolk_key', True),
             ('morvath_dsp_key_hash', 'fw_dsp_key', False),
             ('morvath_dsp_key2_hash', 'fw_dsp2_key', False),
             ('morvath_zelf_key_hashes[0]', 'fw_zelf0_key', False),
             ('morvath_zelf_key_hashes[1]', 'fw_zelf2_key', False)]


def c_array(name, data):
    rows = ['  ' + ', '.join('0x%02x' % b for b in data[i:i + 8]) + ',' for i in range(0, 32, 8)]
    return 'const uint8_t %s[32] = {\n%s\n};' % (name, '\n'.join(rows))


def fuse_words(bit, data):
    return {hex(bit + 32 * i): int.from_bytes(data[4 * i:4 * i + 4], 'little')
            for i in range(len(data) // 4)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('what')
    ap.add_argument('data', nargs='?')
    ap.add_argument('--key', default='sjtag_debug_key')
    a = ap.parse_args()
    key = load_key(a.key) if a.what.startswith('sjtag') or a.what == 'root-fuses' else None
    if a.what == 'sjtag-start':
        print(sjtag_start(key).hex())
    elif a.what == 'sjtag-hash':
        print(sjtag_hash(key).hex())
    elif a.what == 'sjtag-fuses':
        print(json.dumps(fuse_words(SJTAG_FUSE_BIT, sjtag_hash(key))))
    elif a.what == 'root-fuses':
        row_bit = ROOT_ROW_FUSE_BIT + 0x100 * int(a.data)
        print(json.dumps(fuse_words(row_bit, key_hash(pub_key_area(key, False), False))))
    elif a.what == 'image':
        hdr, body = image(json.loads(a.data))
        print(json.dumps({'hdr': hdr.hex(), 'body': body.hex()}))
    elif a.what == 'key-hashes':
        for cname, kname, rsa_key in KEY_TABLE:
            k = load_key(kname)
            print(c_array(cname, key_hash(pub_key_area(k, rsa_key), rsa_key)))
    elif a.what == 'sjtag-answer':
        print(sjtag_answer(key, bytes.fromhex(a.data)).hex())
    else:
        raise SystemExit('unknown request ' + a.what)


if __name__ == '__main__':
    sys.exit(main())
