// The library's CTR-DRBG (SP 800-90A, section 10.2: AES-256, 32-bit counter,
// no derivation function), seeded with 48 bytes from the OS random-number
// service. One state per process; nothing is reported to callers: a request
// is either served in full or the app stops.

#include <cstring>

#include "clients/rng.h"
#include "crypto/drbg.h"
#include "crypto/mem.h"
#include "internal/armv8.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

constexpr size_t kCtrPiece = 8192;
constexpr uint64_t kMaxReseedCounter = uint64_t{1} << 48;

ctr_drbg_state *g_state;

void set_key(ctr_drbg_state *state, const uint8_t key[32]) {
  aes_armv8_set_encrypt_key(key, 256, &state->key);
  state->block_fn = aes_armv8_encrypt_block;
  state->ctr_fn = aes_armv8_ctr32_encrypt_blocks;
}

void add_counter(uint8_t v[16], uint32_t n) {
  flx_store_be32(v + 12, flx_load_be32(v + 12) + n);
}

// The instantiation mask: E(0^256, 1) || E(0^256, 2) || E(0^256, 3), built at
// run time. XORed into the entropy of a new state, it makes instantiation the
// standard update of seed material into the all-zero key and V.
void instantiation_mask(uint8_t mask[48]) {
  const uint8_t zero_key[32] = {0};
  aes_key key;
  aes_armv8_set_encrypt_key(zero_key, 256, &key);
  std::memset(mask, 0, 48);
  for (int i = 0; i < 3; i++) {
    mask[16 * i + 15] = (uint8_t)(i + 1);
    aes_armv8_encrypt_block(mask + 16 * i, mask + 16 * i, &key);
  }
}

void fetch_entropy(uint8_t seed[48]) {
  const int rc = keslin_rng_secure_rand(seed, CTR_DRBG_ENTROPY_LEN);
  FLX_ASSERT_TEXT(rc == 0, "keslin_rng_secure_rand(seed, sizeof(seed)) == 0");
}

}  // namespace

void ctr_drbg_update(ctr_drbg_state *state, const uint8_t *data, size_t len) {
  FLX_ASSERT(len <= CTR_DRBG_ENTROPY_LEN);
  // E(key, V + 1) || E(key, V + 2) || E(key, V + 3): the CTR kernel over
  // three zero blocks gives the same bytes in one pass.
  uint8_t temp[48] = {0};
  add_counter(state->v, 1);
  state->ctr_fn(temp, temp, 3, &state->key, state->v);
  add_counter(state->v, 2);
  for (size_t i = 0; i < len; i++) temp[i] ^= data[i];
  set_key(state, temp);
  std::memcpy(state->v, temp + 32, 16);
  constant_time_wipe(temp, sizeof(temp));
}

int ctr_drbg_generate(ctr_drbg_state *state, uint8_t *out, size_t len, const uint8_t *adata,
                      size_t adata_len) {
  if (state->reseed_counter > kMaxReseedCounter || len > CTR_DRBG_MAX_GENERATE ||
      adata_len > CTR_DRBG_ENTROPY_LEN) {
    return 0;
  }
  if (adata_len > 0) ctr_drbg_update(state, adata, adata_len);

  size_t whole = len & ~(size_t)15;
  while (whole != 0) {
    const size_t n = whole < kCtrPiece ? whole : kCtrPiece;
    uint8_t counter[16];
    std::memcpy(counter, state->v, 16);
    add_counter(counter, 1);
    std::memset(out, 0, n);
    state->ctr_fn(out, out, n / 16, &state->key, counter);
    add_counter(state->v, (uint32_t)(n / 16));
    constant_time_wipe(counter, sizeof(counter));
    out += n;
    len -= n;
    whole -= n;
  }
  if (len != 0) {
    uint8_t block[16];
    add_counter(state->v, 1);
    state->block_fn(state->v, block, &state->key);
    std::memcpy(out, block, len);
    constant_time_wipe(block, sizeof(block));
  }
  ctr_drbg_update(state, adata, adata_len);
  state->reseed_counter++;
  return 1;
}

void ctr_drbg_instantiate(ctr_drbg_state *state, const uint8_t entropy[48]) {
  uint8_t seed[48];
  instantiation_mask(seed);
  for (size_t i = 0; i < sizeof(seed); i++) seed[i] ^= entropy[i];
  set_key(state, seed);
  std::memcpy(state->v, seed + 32, 16);
  constant_time_wipe(seed, sizeof(seed));
  state->reseed_counter = 1;
  state->generation = CTR_DRBG_GENERATION;
  state->calls = 0;
  state->reseed_request = 0;
}

void ctr_drbg_reseed(ctr_drbg_state *state, const uint8_t entropy[48]) {
  ctr_drbg_update(state, entropy, CTR_DRBG_ENTROPY_LEN);
  state->reseed_counter = 1;
  state->calls = 0;
  state->generation = CTR_DRBG_GENERATION;
  state->reseed_request = 0;
}

ctr_drbg_state *drbg_process_state(void) { return g_state; }

void drbg_random_bytes(uint8_t *out, size_t len, const uint8_t additional_data[32]) {
  if (len == 0) return;
  uint8_t adata[32];
  std::memcpy(adata, additional_data, sizeof(adata));

  ctr_drbg_state stack_state;
  ctr_drbg_state *state = g_state;
  bool on_stack = false;
  uint8_t seed[48];
  if (state == nullptr) {
    state = static_cast<ctr_drbg_state *>(FLX_malloc(sizeof(ctr_drbg_state)));
    if (state != nullptr) {
      g_state = state;
    } else {
      // Serve this one request from the stack; the next tries again.
      state = &stack_state;
      on_stack = true;
    }
    std::memset(state, 0, sizeof(*state));
    fetch_entropy(seed);
    ctr_drbg_instantiate(state, seed);
  } else if (state->calls > CTR_DRBG_RESEED_INTERVAL - 1 ||
             state->generation != CTR_DRBG_GENERATION || state->reseed_request != 0) {
    fetch_entropy(seed);
    ctr_drbg_reseed(state, seed);
  }
  constant_time_wipe(seed, sizeof(seed));

  bool first = true;
  while (len != 0) {
    const size_t n = len < CTR_DRBG_MAX_GENERATE ? len : CTR_DRBG_MAX_GENERATE;
    const int ok = ctr_drbg_generate(state, out, n, first ? adata : nullptr, first ? 32 : 0);
    FLX_ASSERT_TEXT(ok, "ctr_drbg_generate(state, out, todo, adata, adata_len)");
    state->calls++;
    first = false;
    out += n;
    len -= n;
  }
  constant_time_wipe(adata, sizeof(adata));
  if (on_stack) constant_time_wipe(&stack_state, sizeof(stack_state));
}
