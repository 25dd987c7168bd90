"""The DICE layer's derivations computed independently (hashlib, hmac and
python3-cryptography): the profile's salts, HKDF-SHA512, certificate ids and
P-384 keys and signatures. Shared by the checks of the DICE library and of
the coprocessor's DICE port."""
import hashlib
import hmac

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

ASYM_SALT = bytes.fromhex(
    "63B6A04D2C077FC10F639F21DA793844356CC2B0B441B3A77124035C03F8E1BE"
    "6035D31F282821A7450A02222AB1B3CFF1679B05AB1CA5D1AFFB789CCD2B0B3B")
ID_SALT = bytes.fromhex(
    "DBDBAEBC8020DA9FF0DD5A24C83AA5A54286DFC263031E329B4DA148430659FE"
    "62CDB5B7E1E00FC680306711EB444AF77209359496FCFF1DB9520BA51C7B29EA")


def hkdf(length, ikm, salt, info):
    prk = hmac.new(salt, ikm, hashlib.sha512).digest()
    okm, block, i = b"", b"", 1
    while len(okm) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha512).digest()
        okm += block
        i += 1
    return okm[:length]


def cert_id_hex(public_key):
    ident = bytearray(hkdf(20, public_key, ID_SALT, b"ID"))
    ident[0] &= 0x7F
    return ident.hex()


def p384_key(scalar):
    key = ec.derive_private_key(int.from_bytes(scalar, "big"), ec.SECP384R1())
    nums = key.public_key().public_numbers()
    return key, nums.x.to_bytes(48, "big") + nums.y.to_bytes(48, "big")


def es384_verifies(xy, sig, message):
    key = ec.EllipticCurvePublicNumbers(
        int.from_bytes(xy[:48], "big"), int.from_bytes(xy[48:], "big"), ec.SECP384R1()
    ).public_key()
    der = encode_dss_signature(int.from_bytes(sig[:48], "big"), int.from_bytes(sig[48:], "big"))
    try:
        key.verify(der, message, ec.ECDSA(hashes.SHA384()))
        return True
    except InvalidSignature:
        return False
