// A test app of the engine driver: runs the driver inside the simulator as
// an app of the main processor (the 64-bit build under qemu in the ARM
// integration runs) and prints each result as one line, for a host test to
// check against its oracles:
//   init RC / gcm RC CT TAG / cbc RC CT / prf RC OUT / black RC CT TAG /
//   oaep RC CT / verify RC
// Arguments: a 48-byte black key, a 2048-bit modulus, a signature of it
// over the SHA-256 hash given third (all hex); or "prf-only" and three more
// words: one PRF block alone (prf RC).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sss.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char* s) {
  Bytes b;
  for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
    char two[3] = {s[i], s[i + 1], 0};
    b.push_back((uint8_t)strtoul(two, nullptr, 16));
  }
  return b;
}

std::string to_hex(const uint8_t* p, size_t n) {
  std::string s;
  char h[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(h, sizeof h, "%02x", p[i]);
    s += h;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: sss_selftest BLACK_KEY N SIG HASH\n");
    return 2;
  }
  printf("init %d\n", sss_init());
  if (strcmp(argv[1], "prf-only") == 0) {
    // One PRF block, for the key manager's time-outs.
    uint8_t o[16];
    printf("prf %d\n", crypto_derive_rek_key(o, sizeof o, (const uint8_t*)"x", 1, o, 0, 0));
    fflush(stdout);
    return 0;
  }

  // GCM test case 16 (AES-256).
  Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = hex("cafebabefacedbaddecaf888");
  Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes pt = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  Bytes ct(pt.size()), tag(16);
  int rc = crypto_aes_gcm_enc(tag.data(), 16, ct.data(), ct.size(), key.data(), 32, SSS_KEY_PLAIN,
                              2, iv.data(), 12, aad.data(), aad.size(), pt.data(), pt.size());
  printf("gcm %d %s %s\n", rc, to_hex(ct.data(), ct.size()).c_str(), to_hex(tag.data(), 16).c_str());

  // SP 800-38A F.2.1 (AES-128-CBC).
  Bytes ckey = hex("2b7e151628aed2a6abf7158809cf4f3c"), civ = hex("000102030405060708090a0b0c0d0e0f");
  Bytes cpt = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes cct(cpt.size());
  rc = crypto_aes_cbc_enc(cct.data(), cct.size(), ckey.data(), 16, SSS_KEY_PLAIN, 0, civ.data(), 16,
                          cpt.data(), cpt.size());
  printf("cbc %d %s\n", rc, to_hex(cct.data(), cct.size()).c_str());

  // The PRF over "selftest" with a 16-byte label.
  const uint8_t data[] = "selftest";
  uint8_t label[16], out[40];
  for (int i = 0; i < 16; i++) label[i] = (uint8_t)(0x40 + i);
  rc = crypto_derive_rek_key(out, sizeof out, data, 8, label, sizeof label, 0);
  printf("prf %d %s\n", rc, to_hex(out, sizeof out).c_str());

  // The same GCM with the black key given.
  Bytes black = hex(argv[1]);
  rc = crypto_aes_gcm_enc(tag.data(), 16, ct.data(), ct.size(), black.data(), black.size(),
                          SSS_KEY_KM_BLACK, 2, iv.data(), 12, aad.data(), aad.size(), pt.data(),
                          pt.size());
  printf("black %d %s %s\n", rc, to_hex(ct.data(), ct.size()).c_str(), to_hex(tag.data(), 16).c_str());

  // OAEP of 32 bytes and a PKCS #1 v1.5 verification under the modulus given.
  Bytes n = hex(argv[2]), sig = hex(argv[3]), hash = hex(argv[4]), msg(32, 0x5c), oct(n.size());
  rc = crypto_rsaes_oaep_enc_sha256(65537, n.data(), n.size(), msg.data(), msg.size(), oct.data(),
                                    oct.size());
  printf("oaep %d %s\n", rc, to_hex(oct.data(), oct.size()).c_str());
  rc = crypto_rsassa_pkcs1_v1_5_verify_sha256(65537, n.data(), n.size(), sig.data(), sig.size(),
                                              hash.data(), hash.size());
  printf("verify %d\n", rc);
  fflush(stdout);
  return 0;
}
