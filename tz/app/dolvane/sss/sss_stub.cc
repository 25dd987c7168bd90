// Placeholder bodies until the driver lands.

#include "kipc/err.h"
#include "sss.h"

// Initialisation has its own error code, which tells a caller that no driver is present, whereas
// the crypto entry points below report one that is not ready.
int sss_init(void) { return ERR_NOT_IMPLEMENTED; }
// The parameters are unnamed because nothing reads them; output buffers stay as the caller left
// them, so only the return value carries meaning.
int crypto_aes_cbc_enc(uint8_t *, size_t, const uint8_t *, size_t, uint32_t, uint32_t,
                       const uint8_t *, size_t, const uint8_t *, size_t) {
  return ERR_NOT_READY;
}
int crypto_aes_cbc_dec(uint8_t *, size_t, const uint8_t *, size_t, uint32_t, uint32_t,
                       const uint8_t *, size_t, const uint8_t *, size_t) {
  return ERR_NOT_READY;
}
int crypto_aes_gcm_enc(uint8_t *, size_t, uint8_t *, size_t, const uint8_t *, size_t, uint32_t,
                       uint32_t, const uint8_t *, size_t, const uint8_t *, size_t,
                       const uint8_t *, size_t) {
  return ERR_NOT_READY;
}
int crypto_aes_gcm_dec(uint8_t *, size_t, const uint8_t *, size_t, uint32_t, uint32_t,
                       const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *,
                       size_t, const uint8_t *, size_t) {
  return ERR_NOT_READY;
}
int crypto_derive_rek_key(uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *, size_t,
                          uint32_t) {
  return ERR_NOT_READY;
}
int sss_km_import_black_key(const uint8_t *, size_t, size_t) { return ERR_NOT_READY; }
int sss_km_destroy_key(void) { return ERR_NOT_READY; }
// Same code that sss_rsa.cc returns from this function and the verification below when
// SSS_CHECK_INIT fails, so callers handle both cases alike.
int crypto_rsaes_oaep_enc_sha256(uint32_t, const uint8_t *, size_t, const uint8_t *, size_t,
                                 uint8_t *, size_t) {
  return ERR_NOT_READY;
}
int crypto_rsassa_pkcs1_v1_5_verify_sha256(uint32_t, const uint8_t *, size_t, const uint8_t *,
                                           size_t, const uint8_t *, size_t) {
  return ERR_NOT_READY;
}
// This helper and the OAEP one below have no initialisation check in sss_rsa.cc, and both already
// use ERR_INVALID_ARGS there for refused input. Both files define these names, so a program can
// link only one of them.
int pke_mod_exp(uint32_t, const uint8_t *, size_t, const uint8_t *, size_t, uint8_t *, size_t) {
  return ERR_INVALID_ARGS;
}
int rsa_oaep_sha256_encrypt(uint32_t, const uint8_t *, size_t, const uint8_t *, size_t,
                            uint8_t *, size_t) {
  return ERR_INVALID_ARGS;
}
// Leaves target unmasked and, being void, cannot report it.
void mgf1_sha256(uint8_t *, size_t, const uint8_t *, size_t) {}
