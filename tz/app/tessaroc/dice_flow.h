// The layer derivation that every build shares, over the operations of one
// platform P:
//   using Context;                       passed through to every operation
//   static constexpr bool kAuthoritySeed; derive the current layer's seed too
//   static int hash(Context, data, size, out[64]);              0 on success
//   static int kdf(Context, len, key, key_size, salt, salt_size, info,
//                  info_size, out);                             0 on success
//   static int cert(Context, subject_seed, authority_seed, inputs, capacity,
//                   buf, out_len);                              a DICE result
//   static void clear(Context, p, size);
// Each build instantiates it behind its own names (dice_zel.cc, dice_sw.cc).
#pragma once

#include <cstring>

#include "dice.h"

namespace dice_flow {

inline constexpr uint8_t kLabelAttest[] = {'C', 'D', 'I', '_', 'A', 't', 't', 'e', 's', 't'};
inline constexpr uint8_t kLabelSeal[] = {'C', 'D', 'I', '_', 'S', 'e', 'a', 'l'};
inline constexpr uint8_t kLabelKeyPair[] = {'K', 'e', 'y', ' ', 'P', 'a', 'i', 'r'};
inline constexpr uint8_t kLabelId[] = {'I', 'D'};

// The secrets of one derivation, each wiped on every path.
struct layer_work {
  uint8_t attest_input[DICE_ATTEST_INPUT_SIZE];
  uint8_t seal_input[DICE_SEAL_INPUT_SIZE];
  uint8_t attest_hash[DICE_HASH_SIZE];
  uint8_t seal_hash[DICE_HASH_SIZE];
  uint8_t authority_seed[DICE_SEED_SIZE];
  uint8_t subject_seed[DICE_SEED_SIZE];
};

template <class P>
int seed_from_cdi(typename P::Context ctx, const uint8_t cdi[DICE_CDI_SIZE],
                  uint8_t seed[DICE_SEED_SIZE]) {
  return P::kdf(ctx, DICE_SEED_SIZE, cdi, DICE_CDI_SIZE, DICE_ASYM_SALT, DICE_SALT_SIZE,
                kLabelKeyPair, sizeof(kLabelKeyPair), seed) == 0
             ? DICE_OK
             : DICE_PLATFORM_ERROR;
}

template <class P>
int derive_steps(typename P::Context ctx, const uint8_t cdi_attest[DICE_CDI_SIZE],
                 const uint8_t cdi_seal[DICE_CDI_SIZE], const dice_input_values* in,
                 size_t capacity, uint8_t* cert, size_t* cert_len,
                 uint8_t next_attest[DICE_CDI_SIZE], uint8_t next_seal[DICE_CDI_SIZE],
                 layer_work* w) {
  const uint8_t mode = static_cast<uint8_t>(in->mode);

  uint8_t* at = w->attest_input;
  std::memcpy(at, in->code_hash, DICE_HASH_SIZE);
  at += DICE_HASH_SIZE;
  if (in->config_type == DICE_CONFIG_TYPE_DESCRIPTOR) {
    if (P::hash(ctx, in->config_desc, in->config_desc_size, at) != 0) return DICE_PLATFORM_ERROR;
  } else {
    std::memcpy(at, in->config_inline, DICE_INLINE_CONFIG_SIZE);
  }
  at += DICE_HASH_SIZE;
  std::memcpy(at, in->auth_hash, DICE_HASH_SIZE);
  at += DICE_HASH_SIZE;
  *at++ = mode;
  std::memcpy(at, in->hidden, DICE_HIDDEN_SIZE);

  uint8_t* st = w->seal_input;
  std::memcpy(st, in->auth_hash, DICE_HASH_SIZE);
  st += DICE_HASH_SIZE;
  *st++ = mode;
  std::memcpy(st, in->hidden, DICE_HIDDEN_SIZE);

  if (P::hash(ctx, w->attest_input, DICE_ATTEST_INPUT_SIZE, w->attest_hash) != 0 ||
      P::hash(ctx, w->seal_input, DICE_SEAL_INPUT_SIZE, w->seal_hash) != 0) {
    return DICE_PLATFORM_ERROR;
  }
  if (P::kdf(ctx, DICE_CDI_SIZE, cdi_attest, DICE_CDI_SIZE, w->attest_hash, DICE_HASH_SIZE,
             kLabelAttest, sizeof(kLabelAttest), next_attest) != 0 ||
      P::kdf(ctx, DICE_CDI_SIZE, cdi_seal, DICE_CDI_SIZE, w->seal_hash, DICE_HASH_SIZE,
             kLabelSeal, sizeof(kLabelSeal), next_seal) != 0) {
    return DICE_PLATFORM_ERROR;
  }

  if (capacity == 0 && cert == nullptr && cert_len == nullptr) return DICE_OK;

  int rc = DICE_OK;
  if (P::kAuthoritySeed) rc = seed_from_cdi<P>(ctx, cdi_attest, w->authority_seed);
  if (rc == DICE_OK) rc = seed_from_cdi<P>(ctx, next_attest, w->subject_seed);
  if (rc != DICE_OK) return rc;
  size_t unused_len = 0;
  rc = P::cert(ctx, w->subject_seed, w->authority_seed, in, capacity, cert,
               cert_len != nullptr ? cert_len : &unused_len);
  if (rc < DICE_OK || rc > DICE_PLATFORM_ERROR) rc = DICE_PLATFORM_ERROR;
  return rc;
}

// The next CDIs from the current ones and the next layer's inputs, and the
// next layer's certificate when any certificate argument is given. The next
// CDIs must not overlap the current ones; they are wiped when the call fails.
template <class P>
int layer_derive(typename P::Context ctx, const uint8_t cdi_attest[DICE_CDI_SIZE],
                 const uint8_t cdi_seal[DICE_CDI_SIZE], const dice_input_values* in,
                 size_t capacity, uint8_t* cert, size_t* cert_len,
                 uint8_t next_attest[DICE_CDI_SIZE], uint8_t next_seal[DICE_CDI_SIZE]) {
  int rc = dice_check_inputs(in);
  if (rc != DICE_OK) return rc;
  layer_work w;
  rc = derive_steps<P>(ctx, cdi_attest, cdi_seal, in, capacity, cert, cert_len, next_attest,
                       next_seal, &w);
  P::clear(ctx, w.attest_input, sizeof(w.attest_input));
  P::clear(ctx, w.seal_input, sizeof(w.seal_input));
  P::clear(ctx, w.attest_hash, sizeof(w.attest_hash));
  P::clear(ctx, w.seal_hash, sizeof(w.seal_hash));
  P::clear(ctx, w.authority_seed, sizeof(w.authority_seed));
  P::clear(ctx, w.subject_seed, sizeof(w.subject_seed));
  if (rc != DICE_OK) {
    P::clear(ctx, next_attest, DICE_CDI_SIZE);
    P::clear(ctx, next_seal, DICE_CDI_SIZE);
  }
  return rc;
}

// KDF (20 bytes, the key, the ID salt, "ID") with the top bit cleared.
template <class P>
int derive_cert_id(typename P::Context ctx, const uint8_t* public_key, size_t key_size,
                   uint8_t id[DICE_ID_SIZE]) {
  if (P::kdf(ctx, DICE_ID_SIZE, public_key, key_size, DICE_ID_SALT, DICE_SALT_SIZE, kLabelId,
             sizeof(kLabelId), id) != 0) {
    return DICE_PLATFORM_ERROR;
  }
  id[0] &= 0x7f;
  return DICE_OK;
}

}  // namespace dice_flow
