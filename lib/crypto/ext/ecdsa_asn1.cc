// The ECDSA signature object and its fixed-width form r || s.
#include <cstring>

#include "crypto/ec_key.h"
#include "crypto/ec_key_ext.h"
#include "crypto/ecdsa.h"
#include "crypto/err.h"
#include "crypto/mem.h"

// Both numbers start at zero and belong to the object.
ecdsa_signature* ecdsa_signature_new(void) {
  ecdsa_signature* sig = static_cast<ecdsa_signature*>(FLX_malloc(sizeof(ecdsa_signature)));
  if (sig == nullptr) return nullptr;
  sig->r = BN_bin2bn(nullptr, 0, nullptr);
  sig->s = BN_bin2bn(nullptr, 0, nullptr);
  // Both fields are set before this test, so the free function never reads an uninitialised
  // pointer.
  if (sig->r == nullptr || sig->s == nullptr) {
    ecdsa_signature_free(sig);
    return nullptr;
  }
  return sig;
}

void ecdsa_signature_free(ecdsa_signature* sig) {
  if (sig == nullptr) return;
  bn_free(sig->r);
  bn_free(sig->s);
  crypto_free(sig);
}

// Splits the input in the middle without a range check on r or s; ecdsa_verify_digest does that
// later. The length must match exactly, 96 bytes for a 384-bit order.
ecdsa_signature* ecdsa_signature_from_fixed_bytes(const ec_key* key, const uint8_t* in,
                                                  size_t len) {
  if (key->group == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, FLX_R_MISSING_INPUT);
    return nullptr;
  }
  const size_t half = ec_order_len(key->group);
  if (len != 2 * half) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, ECDSA_R_BAD_SIGNATURE);
    return nullptr;
  }
  ecdsa_signature* sig = ecdsa_signature_new();
  // BN_bin2bn fills the existing numbers, so ownership does not change and one call frees
  // everything on failure.
  if (sig == nullptr || BN_bin2bn(in, half, sig->r) == nullptr ||
      BN_bin2bn(in + half, half, sig->s) == nullptr) {
    ecdsa_signature_free(sig);
    return nullptr;
  }
  return sig;
}

// No capacity is passed, so out needs room for two order lengths, which the check below limits to
// ECDSA_MAX_FIXED_LEN.
int ecdsa_signature_to_fixed_bytes(const ec_key* key, uint8_t* out, size_t* out_len,
                                   const ecdsa_signature* sig) {
  if (key->group == nullptr || sig == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, FLX_R_MISSING_INPUT);
    return 0;
  }
  const size_t half = ec_order_len(key->group);
  if (2 * half > ECDSA_MAX_FIXED_LEN) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // The sign is tested separately because bn_to_bytes_padded ignores it and would encode -5 as 5.
  // If s fails, the half for r is already written but *out_len is not set.
  if (BN_is_negative(sig->r) || BN_is_negative(sig->s) ||
      !bn_to_bytes_padded(out, half, sig->r) || !bn_to_bytes_padded(out + half, half, sig->s)) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, ECDSA_R_BAD_SIGNATURE);
    return 0;
  }
  *out_len = 2 * half;
  return 1;
}

int ecdsa_verify_signature(const uint8_t* digest, size_t digest_len, const ecdsa_signature* sig,
                           const ec_key* key) {
  if (sig == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, ECDSA_R_MISSING_PARAMETERS);
    return 0;
  }
  // Sized for the largest form that the conversion agrees to write.
  uint8_t fixed[ECDSA_MAX_FIXED_LEN];
  size_t len = 0;
  if (!ecdsa_signature_to_fixed_bytes(key, fixed, &len, sig)) return 0;
  return ecdsa_verify_digest(digest, digest_len, fixed, len, key);
}
