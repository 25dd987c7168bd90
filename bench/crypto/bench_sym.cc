// The symmetric primitives beside OpenSSL on the same inputs: AES-256-GCM
// seal and AES-256-CBC decryption of 16 KiB, SHA-256 of 16 KiB, HMAC-SHA-256
// of 1 KiB and HKDF-expand of 64 bytes. Names end in /lib and /openssl so
// that main.cc prints the ratio of each pair. Both sides set up their
// contexts per operation, as the apps do.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench_sym_openssl.h"
#include "crypto/cipher.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"

namespace {

// The input: 16 KiB of fixed bytes; shorter cases use its start.
std::vector<uint8_t> make_input() {
  std::vector<uint8_t> d(16384);
  // The cast keeps the low byte, so the input starts 7, 138, 13 (2 * 131 + 7 = 269, less 256) and
  // repeats every 256 bytes.
  for (size_t i = 0; i < d.size(); i++) d[i] = (uint8_t)(i * 131 + 7);
  return d;
}
// The argument is ignored and the full 16 KiB come back whatever is asked for. Callers pass the
// length they want to the primitive themselves, as the HMAC cases do with 1024.
const std::vector<uint8_t> &data(size_t) {
  static const std::vector<uint8_t> d = make_input();
  return d;
}
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// CBC uses all 16 bytes as its IV, GCM the first 12 as its nonce, and HKDF all 16 as the info
// string.
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The output has 16 bytes more than the input because the library's seal writes ciphertext and tag
// into one buffer. The OpenSSL wrapper returns the tag separately.
void gcm_lib(benchmark::State &state) {
  std::vector<uint8_t> out(16384 + 16);
  for (auto _ : state) {
    aead_ctx ctx = {};
    // Inside the loop, so expanding the key is timed along with the encryption.
    aead_setup(&ctx, aes_256_gcm_aead_method(), kKey, 32, 0);
    size_t len = 0;
    // Only the first 12 bytes of kIv are used, and the null pointer with length 0 means no
    // additional data. Repeating one nonce is acceptable here only because the output is thrown
    // away.
    aead_seal(&ctx, out.data(), &len, out.size(), kIv, 12, data(16384).data(), 16384, nullptr, 0);
    aead_release(&ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 16384);
}
void gcm_openssl(benchmark::State &state) {
  std::vector<uint8_t> out(16384);
  uint8_t tag[16];
  for (auto _ : state) {
    bench_sym_ossl::aes256gcm_seal(kKey, kIv, data(16384).data(), 16384, out.data(), tag);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 16384);
}

// Decrypts the fixed input as if it were ciphertext. The plaintext is meaningless, but the work is
// that of a real decryption.
void cbc_lib(benchmark::State &state) {
  std::vector<uint8_t> out(16384 + 16);
  for (auto _ : state) {
    cipher_ctx *ctx = cipher_ctx_new();
    EVP_CipherInit_ex(ctx, aes_256_cbc_method(), nullptr, kKey, kIv, 0);
    // The input was never padded, so a padding check on the last block would almost surely fail.
    // With padding off the length must be a multiple of 16, and 16384 is 1024 blocks.
    cipher_ctx_set_padding(ctx, 0);
    int n = 0, m = 0;
    EVP_DecryptUpdate(ctx, out.data(), &n, data(16384).data(), 16384);
    // n is the count written so far, so the final call continues right behind it.
    EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
    cipher_ctx_cleanup(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 16384);
}
void cbc_openssl(benchmark::State &state) {
  std::vector<uint8_t> out(16384 + 16);
  for (auto _ : state) {
    bench_sym_ossl::aes256cbc_decrypt(kKey, kIv, data(16384).data(), 16384, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 16384);
}

// Initialising, absorbing and finishing are all timed, to match the one-shot call on the OpenSSL
// side.
void sha_lib(benchmark::State &state) {
  uint8_t md[32];
  for (auto _ : state) {
    sha256_state st;
    sha256_init(&st);
    sha256_update(&st, data(16384).data(), 16384);
    sha256_final_impl(md, 32, &st);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * 16384);
}
void sha_openssl(benchmark::State &state) {
  uint8_t md[32];
  for (auto _ : state) {
    bench_sym_ossl::sha256(data(16384).data(), 16384, md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * 16384);
}

// The key is set in each iteration, so hashing the inner and outer pads is timed too. On a 1 KiB
// message that is a visible share of the work.
void hmac_lib(benchmark::State &state) {
  uint8_t tag[32];
  for (auto _ : state) {
    hmac_ctx ctx = {};
    HMAC_Init_ex(&ctx, kKey, 32, sha256_digest_method());
    hmac_update(&ctx, data(1024).data(), 1024);
    hmac_finish(&ctx, tag, nullptr);
    hmac_ctx_wipe(&ctx);
    benchmark::DoNotOptimize(tag);
  }
  // The message here is 1 KiB, so the factor differs from that of the 16 KiB cases.
  state.SetBytesProcessed(state.iterations() * 1024);
}
void hmac_openssl(benchmark::State &state) {
  uint8_t tag[32];
  for (auto _ : state) {
    bench_sym_ossl::hmac_sha256(kKey, 32, data(1024).data(), 1024, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}

// kKey serves directly as the pseudorandom key, with no extract step. The 64 output bytes are two
// SHA-256 blocks of 32, so one expansion computes two HMACs.
void hkdf_lib(benchmark::State &state) {
  uint8_t out[64];
  for (auto _ : state) {
    HKDF_expand(out, sizeof(out), sha256_digest_method(), kKey, 32, kIv, 16);
    benchmark::DoNotOptimize(out);
  }
}
void hkdf_openssl(benchmark::State &state) {
  uint8_t out[64];
  for (auto _ : state) {
    bench_sym_ossl::hkdf_sha256_expand(kKey, 32, kIv, 16, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
}

// The two names of a pair differ only after the last slash; what precedes it is the key under
// which main.cc joins their times.
BENCHMARK(gcm_lib)->Name("aes256gcm_seal_16k/lib");
BENCHMARK(gcm_openssl)->Name("aes256gcm_seal_16k/openssl");
BENCHMARK(cbc_lib)->Name("aes256cbc_decrypt_16k/lib");
BENCHMARK(cbc_openssl)->Name("aes256cbc_decrypt_16k/openssl");
BENCHMARK(sha_lib)->Name("sha256_16k/lib");
BENCHMARK(sha_openssl)->Name("sha256_16k/openssl");
BENCHMARK(hmac_lib)->Name("hmac_sha256_1k/lib");
BENCHMARK(hmac_openssl)->Name("hmac_sha256_1k/openssl");
BENCHMARK(hkdf_lib)->Name("hkdf_sha256_expand_64/lib");
BENCHMARK(hkdf_openssl)->Name("hkdf_sha256_expand_64/openssl");

}  // namespace
