/*
 * Keeps one list of kernel signatures and expands it into prototypes, once for each namespace the
 * target needs. An AArch64 target with __ARM_FEATURE_AES gets flx_armv8_native alone; any other
 * target gets flx_armv8_portable, and x86-64 gets flx_armv8_x86 beside it. Each entry carries its
 * parameters twice, typed for a declaration and as bare names for a forwarding call, so a macro
 * passed as X can build either. Both lists of an entry must change together and keep the same
 * order.
 */
#pragma once

// The kernels built once per form of the ARMv8 instructions
// (internal/armv8.h), each in that form's namespace. The entry points of
// crypto/aes.h and crypto/gcm.h choose a form (sym/armv8_dispatch.cc); the
// forms keep round keys and GHASH tables alike, so they can be mixed.

#include "crypto/aes.h"
#include "crypto/gcm.h"

// X(return type, name, parameters, arguments) for every kernel.
#define FLX_ARMV8_KERNELS(X)                                                                   \
  X(int, aes_armv8_set_encrypt_key, (const uint8_t *user_key, int bits, aes_key *key),         \
    (user_key, bits, key))                                                                     \
  X(int, aes_armv8_set_decrypt_key, (const uint8_t *user_key, int bits, aes_key *key),         \
    (user_key, bits, key))                                                                     \
  X(void, aes_armv8_encrypt_block, (const uint8_t in[16], uint8_t out[16], const aes_key *key), \
    (in, out, key))                                                                            \
  X(void, aes_armv8_decrypt_block, (const uint8_t in[16], uint8_t out[16], const aes_key *key), \
    (in, out, key))                                                                            \
  X(void, aes_armv8_cbc_encrypt,                                                               \
    (const uint8_t *in, uint8_t *out, size_t len, const aes_key *key, uint8_t ivec[16],        \
     int enc),                                                                                 \
    (in, out, len, key, ivec, enc))                                                            \
  X(void, aes_armv8_ctr32_encrypt_blocks,                                                      \
    (const uint8_t *in, uint8_t *out, size_t blocks, const aes_key *key,                       \
     const uint8_t counter[16]),                                                               \
    (in, out, blocks, key, counter))                                                           \
  X(void, ghash_armv8_init, (u128_block table[16], uint64_t h_hi, uint64_t h_lo),             \
    (table, h_hi, h_lo))                                                                       \
  X(void, ghash_armv8_gmult, (uint8_t acc[16], const u128_block table[16]), (acc, table))     \
  X(void, ghash_armv8_ghash,                                                                   \
    (uint8_t acc[16], const u128_block table[16], const uint8_t *in, size_t len),             \
    (acc, table, in, len))                                                                     \
  X(size_t, aes_gcm_armv8_encrypt_kernel,                                                      \
    (const uint8_t *in, uint64_t bits, uint8_t *out, uint8_t acc[16], uint8_t counter[16],     \
     const aes_key *key, const u128_block table[16]),                                          \
    (in, bits, out, acc, counter, key, table))                                                 \
  X(size_t, aes_gcm_armv8_decrypt_kernel,                                                      \
    (const uint8_t *in, uint64_t bits, uint8_t *out, uint8_t acc[16], uint8_t counter[16],     \
     const aes_key *key, const u128_block table[16]),                                          \
    (in, bits, out, acc, counter, key, table))

// Leaves args unused, as a prototype needs only the return type, name and typed parameters. The
// semicolon comes from here because the list puts none between its entries.
#define FLX_ARMV8_DECLARE_KERNEL(ret, name, params, args) ret name params;

#if defined(__aarch64__) && defined(__ARM_FEATURE_AES)
namespace flx_armv8_native {
// Neither the portable nor the x86 namespace is declared in this branch, so code that names them
// has to sit under the opposite condition.
FLX_ARMV8_KERNELS(FLX_ARMV8_DECLARE_KERNEL)
}
#else
namespace flx_armv8_portable {
// Reached by AArch64 builds without __ARM_FEATURE_AES as well as by other architectures.
FLX_ARMV8_KERNELS(FLX_ARMV8_DECLARE_KERNEL)
}
#if defined(__x86_64__)
// Lets other code test one macro before it names flx_armv8_x86. It tells only that the form is
// declared in this build; whether the processor has the instructions is a run-time question.
#define FLX_ARMV8_HAVE_X86 1
namespace flx_armv8_x86 {
// Same names and signatures as the portable form, so choosing between the two changes only the
// namespace in front of a call.
FLX_ARMV8_KERNELS(FLX_ARMV8_DECLARE_KERNEL)
}
#endif
#endif
