// EC keys: creation and release, key-pair generation from the library's
// DRBG and export of the public key.

#include "crypto/ec_key.h"

#include <cstring>

#include "crypto/drbg.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "ec/ec_internal.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

// Keys are reference counted, and the last release frees the public point and the private scalar
// along with the key. Generation draws a private scalar, multiplies the base point by it and puts
// both halves into the key only once the result has passed the curve check. The group must be set
// on the key first. This class record has no registered callbacks or reserved slots.
ex_data_class g_ec_key_ex_data_class = {nullptr, 0, 0};

ec_key *ec_key_new(void) {
  ec_key *key = static_cast<ec_key *>(FLX_malloc(sizeof(ec_key)));
  if (key == nullptr) return nullptr;
  std::memset(key, 0, sizeof(*key));
  key->point_form = EC_FORM_UNCOMPRESSED;
  key->ref_count = 1;
  return key;
}

// Null and a key holding the largest count are left alone; otherwise the key is torn down when the
// last reference goes.
void ec_key_release(ec_key *key) {
  if (key == nullptr || key->ref_count == 0xffffffffu) return;
  FLX_ASSERT(key->ref_count != 0);
  if (--key->ref_count != 0) return;
  const ec_key_method *method = key->method;
  if (method != nullptr) FLX_ASSERT(method->is_static);
  CRYPTO_free_ex_data(&g_ec_key_ex_data_class, key, &key->ex_data);
  ec_group_release(key->group);
  ec_point_free(key->public_key);
  // The scalar and its bignum view share one allocation, so a single free covers both.
  crypto_free(key->private_key);
  crypto_free(key);
}

// The bignum is a view of scalar.words in the same object, so a change to one shows in the other.
// A bytewise copy of the object would still point at the original's words.
ec_wrapped_scalar *ec_wrapped_scalar_new(const ec_group *group) {
  ec_wrapped_scalar *w = static_cast<ec_wrapped_scalar *>(FLX_malloc(sizeof(*w)));
  if (w == nullptr) return nullptr;
  std::memset(w, 0, sizeof(*w));
  w->bignum.words = w->scalar.words;
  w->bignum.width = group->order.N.width;
  w->bignum.capacity = group->order.N.width;
  w->bignum.neg = 0;
  w->bignum.flags = BN_FLG_STATIC_DATA;
  return w;
}

// Draws a uniform scalar from 1 to n - 1 by rejection: out-of-range candidates are thrown away,
// since reducing them modulo n would favour some values.
int ec_random_scalar(const ec_group *group, ec_scalar *out) {
  const bignum *order = EC_GROUP_get0_order(group);
  size_t k = (size_t)bn_minimal_width(order);
  // An order of 0 or 1 leaves no value in the range.
  if (k == 0 || (k == 1 && order->words[0] < 2)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_EMPTY_RANGE);
    return 0;
  }
  BN_ULONG top = order->words[k - 1];
  BN_ULONG mask = top;
  // Copies the highest set bit into every bit below it: a top word of 0x14 becomes 0x1f. Trimmed
  // this way, a candidate has no more bits than n, so about half or more are accepted.
  for (int s = 1; s < 64; s <<= 1) mask |= mask >> s;
  for (size_t i = k; i < EC_MAX_WORDS; i++) out->words[i] = 0;

  static const uint8_t kZero[32] = {};
  // The counter drops before the draw, so 99 candidates are tried before giving up.
  for (int count = 100;;) {
    if (--count == 0) {
      FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
      return 0;
    }
    drbg_random_bytes(reinterpret_cast<uint8_t *>(out->words), 8 * k, kZero);
    out->words[k - 1] &= mask;
    // Non-zero and below n, decided once on the combined answer.
    BN_ULONG acc = 0;
    for (size_t i = 0; i < k; i++) acc |= out->words[i];
    // The comparison yields -1 for a candidate below n, so adding 1 and testing for zero gives the
    // mask.
    BN_ULONG ok = ~constant_time_is_zero_w(acc) &
                  constant_time_eq_w((BN_ULONG)(bn_cmp_words_ct(out->words, k, order->words, k) + 1), 0);
    // Revealing the outcome tells nothing of the scalar kept, because a rejected candidate is
    // discarded.
    if (constant_time_declassify_w(ok)) return 1;
  }
}

int ec_key_generate(ec_key *key) {
  if (key == nullptr || key->group == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_MISSING_INPUT);
    return 0;
  }
  const ec_group *group = key->group;
  if (ec_group_order_bits(group) < 160) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_GROUP_ORDER);
    return 0;
  }
  // Both pointers are initialised before the first goto, as C++ forbids jumping over an
  // initialisation and the err path frees both.
  ec_wrapped_scalar *priv = ec_wrapped_scalar_new(group);
  ec_point *pub = ec_point_new(group);
  if (priv == nullptr || pub == nullptr) goto err;
  if (!ec_random_scalar(group, &priv->scalar)) goto err;
  group->method->mul_base(group, &pub->coords, &priv->scalar);
  if (!ec_point_on_curve(group, &pub->coords)) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_INTERNAL);
    goto err;
  }
  // Past the last failure, so the old pair is replaced as a whole; an earlier error leaves it
  // untouched.
  crypto_free(key->private_key);
  key->private_key = priv;
  ec_point_free(key->public_key);
  key->public_key = pub;
  return 1;

err:
  ec_point_free(pub);
  crypto_free(priv);
  return 0;
}

size_t ec_key_public_to_octets(const ec_key *key, int form, uint8_t **out, BN_CTX *ctx) {
  (void)ctx;
  *out = nullptr;
  // The output pointer is already null here, so a failed call does not leave a stale one.
  if (key == nullptr || key->public_key == nullptr || key->group == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_MISSING_PUBLIC_KEY);
    return 0;
  }
  return ec_point_to_octets(key->group, key->public_key, form, out);
}
