// Scalars modulo the group order: byte and bignum conversions and the
// digest-to-scalar step of ECDSA.
#include <cstring>

#include "crypto/ec_key_ext.h"
#include "crypto/ecdsa.h"
#include "crypto/err.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// Number of words that the arithmetic uses. An ec_scalar has EC_MAX_WORDS, and the conversions
// below zero the words above this width.
size_t order_width(const ec_group* group) {
  return static_cast<size_t>(EC_GROUP_get0_order(group)->width);
}

// Big-endian bytes into a zeroed 9-word array.
void be_to_words(BN_ULONG* out, const uint8_t* in, size_t len) {
  std::memset(out, 0, sizeof(BN_ULONG) * EC_MAX_WORDS);
  for (size_t i = 0; i < len; i++) {
    // Byte i counted from the end has weight 256^i: i = 9 lands in word 1, shifted by 8. Callers
    // must keep len within 8 * EC_MAX_WORDS; both here cap it at the order's length.
    out[i / 8] |= static_cast<BN_ULONG>(in[len - 1 - i]) << (8 * (i % 8));
  }
}

}  // namespace

size_t ec_order_len(const ec_group* group) { return BN_num_bytes(EC_GROUP_get0_order(group)); }

void ec_scalar_encode(const ec_group* group, uint8_t* out, size_t* out_len,
                      const ec_scalar* scalar) {
  const size_t len = ec_order_len(group);
  bn_words_to_big_endian(out, len, scalar->words, order_width(group));
  *out_len = len;
}

// Accepts just the full fixed length and values below n. Zero passes, so signature verification
// tests for it separately. After a range failure out already holds the rejected value.
int ec_scalar_decode(const ec_group* group, ec_scalar* out, const uint8_t* in, size_t len) {
  if (len != ec_order_len(group)) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_SCALAR);
    return 0;
  }
  be_to_words(out->words, in, len);
  const bignum* n = EC_GROUP_get0_order(group);
  const size_t w = order_width(group);
  if (bn_cmp_words_ct(out->words, w, n->words, w) >= 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_SCALAR);
    return 0;
  }
  return 1;
}

void ecdsa_digest_to_scalar(const ec_group* group, ec_scalar* out, const uint8_t* digest,
                            size_t digest_len) {
  const bignum* n = EC_GROUP_get0_order(group);
  const size_t w = order_width(group);
  const unsigned num_bits = bn_num_bits(n);
  const size_t num_bytes = (num_bits + 7) / 8;
  // A longer digest loses its tail: 64 bytes against a 384-bit order leave the first 48. A shorter
  // one is used whole.
  const size_t len = digest_len < num_bytes ? digest_len : num_bytes;
  BN_ULONG e[EC_MAX_WORDS];
  be_to_words(e, digest, len);
  // Keep the leftmost num_bits bits.
  if (8 * len > num_bits) {
    // Reached only if the order ends in a partial byte, so the shift is 1 to 7 and 64 - shift
    // stays a valid shift count. A 521-bit order takes 66 bytes, 528 bits, and shifts by 7.
    const unsigned shift = 8 - (num_bits & 7);
    for (size_t i = 0; i < w; i++) {
      // Going upwards, e[i + 1] is still unshifted when its low bits are taken.
      e[i] = (e[i] >> shift) | (i + 1 < w ? e[i + 1] << (64 - shift) : 0);
    }
  }
  // e < 2^num_bits < 2n: one conditional subtraction reduces it.
  bn_reduce_once(out->words, e, 0, n->words, w);
  for (size_t i = w; i < EC_MAX_WORDS; i++) out->words[i] = 0;
}

// Strict conversion without reduction. Zero is accepted, so a caller that needs a non-zero scalar
// must check that itself.
int ec_bn_to_scalar(const ec_group* group, ec_scalar* out, const bignum* bn) {
  const size_t w = order_width(group);
  if (bn->neg) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NEGATIVE_NUMBER);
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_SCALAR);
    return 0;
  }
  // Has to precede the copy, which would silently drop non-zero words above w.
  if (!bn_fits_in_words(bn, w)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_LARGE);
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_SCALAR);
    return 0;
  }
  for (size_t i = 0; i < EC_MAX_WORDS; i++) {
    out->words[i] = (i < w && i < static_cast<size_t>(bn->width)) ? bn->words[i] : 0;
  }
  // Only the outcome of the range check is public.
  const bignum* n = EC_GROUP_get0_order(group);
  if (constant_time_declassify_int(bn_cmp_words_ct(out->words, w, n->words, w) >= 0)) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_SCALAR);
    return 0;
  }
  return 1;
}

// In-range input takes the first line and leaves the error queue alone; the fallback also discards
// errors queued before the call.
int ec_bn_to_scalar_reduced(const ec_group* group, ec_scalar* out, const bignum* bn,
                            BN_CTX* bn_ctx) {
  if (ec_bn_to_scalar(group, out, bn)) return 1;
  // Unusual inputs: reduce them modulo n (variable time).
  error_queue_clear();
  // Stays null when the caller supplies a context, so only a context made here is freed at the
  // end.
  BN_CTX* own_ctx = nullptr;
  if (bn_ctx == nullptr) {
    own_ctx = bn_ctx = bn_ctx_new();
    if (bn_ctx == nullptr) return 0;
  }
  bn_ctx_start(bn_ctx);
  bignum* tmp = bn_ctx_take(bn_ctx);
  // The remainder lies in [0, n), so the second strict conversion passes the sign and range
  // checks: -(n - 2) becomes 2.
  const int ok = tmp != nullptr &&
                 bn_mod_nonnegative(tmp, bn, EC_GROUP_get0_order(group), bn_ctx) &&
                 ec_bn_to_scalar(group, out, tmp);
  bn_ctx_end(bn_ctx);
  BN_CTX_free(own_ctx);
  return ok;
}

// Writes the magnitude and ignores the sign. On failure out is untouched and no error is queued.
int bn_to_bytes_padded(uint8_t* out, size_t len, const bignum* bn) {
  const size_t width = bn->width > 0 ? static_cast<size_t>(bn->width) : 0;
  // Every byte of the magnitude beyond len must be zero; the positions are
  // public, only the verdict is declassified.
  BN_ULONG extra = 0;
  for (size_t i = 0; i < width; i++) {
    for (size_t k = 0; k < 8; k++) {
      // Collects without an early exit, so timing does not show where a byte is set. A 10-byte
      // value with len 9 is caught at i = 1, k = 1.
      if (i * 8 + k >= len) extra |= (bn->words[i] >> (8 * k)) & 0xff;
    }
  }
  if (constant_time_declassify_w(extra) != 0) return 0;
  for (size_t i = 0; i < len; i++) {
    uint8_t byte = 0;
    if (i < 8 * width) byte = static_cast<uint8_t>(bn->words[i / 8] >> (8 * (i % 8)));
    out[len - 1 - i] = byte;
  }
  return 1;
}
