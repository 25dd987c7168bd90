// AES block functions and the CBC and CTR kernels against FIPS 197, the NIST
// AESAVS multi-block vectors and RFC 3686, plus the kernels' properties.

#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "sym/testdata/sym_vectors.h"
#include "sym/testdata/test_util.h"

namespace {

// FIPS 197, appendix C.
struct fips197_case {
  // All three are hex strings. ct and pt are compared as text with the output of to_hex, so they
  // must be written in exactly its format.
  const char *key, *pt, *ct;
};
// The cases share one plaintext and differ in key length (16, 24 and 32 bytes), so each runs a
// different number of rounds.
const fips197_case kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

// Encryption and decryption need separate schedules, so both are built from the same key. The key
// size is passed in bits: 16 bytes give 128. ASSERT_EQ needs a void function, which is why the
// schedules come back through pointers.
void keys_for(const bytes &k, aes_key *enc, aes_key *dec) {
  ASSERT_EQ(aes_armv8_set_encrypt_key(k.data(), (int)k.size() * 8, enc), 0);
  ASSERT_EQ(aes_armv8_set_decrypt_key(k.data(), (int)k.size() * 8, dec), 0);
}

TEST(Aes, Fips197ExamplesBothDirections) {
  for (const auto &c : kFips197) {
    SCOPED_TRACE(c.key);
    bytes k = hex(c.key), pt = hex(c.pt), ct = hex(c.ct);
    aes_key enc, dec;
    keys_for(k, &enc, &dec);
    // A key of nk words takes nk + 6 rounds: 16 bytes give 4 + 6 = 10, 24 give 12 and 32 give 14.
    EXPECT_EQ(enc.rounds, k.size() / 4 + 6);
    uint8_t out[16];
    aes_armv8_encrypt_block(pt.data(), out, &enc);
    EXPECT_EQ(to_hex(out, 16), c.ct);
    aes_armv8_decrypt_block(ct.data(), out, &dec);
    EXPECT_EQ(to_hex(out, 16), c.pt);
    // In place.
    std::memcpy(out, pt.data(), 16);
    // Input and output may be the same buffer because the block is loaded whole before anything is
    // stored.
    aes_armv8_encrypt_block(out, out, &enc);
    aes_armv8_decrypt_block(out, out, &dec);
    EXPECT_EQ(to_hex(out, 16), c.pt);
  }
}

TEST(Aes, NistMultiBlockEcbVectors) {
  for (const auto &v : kAesEcbVectors) {
    SCOPED_TRACE(v.key);
    bytes k = hex(v.key), pt = hex(v.pt), ct = hex(v.ct);
    aes_key enc, dec;
    keys_for(k, &enc, &dec);
    bytes out(pt.size());
    // ECB has no chaining, so the single-block function called once per 16 bytes is the whole
    // mode. The vectors must therefore be whole blocks.
    for (size_t i = 0; i < pt.size(); i += 16) aes_armv8_encrypt_block(&pt[i], &out[i], &enc);
    EXPECT_EQ(out, ct);
    for (size_t i = 0; i < ct.size(); i += 16) aes_armv8_decrypt_block(&ct[i], &out[i], &dec);
    EXPECT_EQ(out, pt);
  }
}

TEST(Aes, BadKeyLengthsLeaveTheScheduleUntouched) {
  const bytes k = pattern(64);
  // Some of these are multiples of 64 and some are not, but none is 128, 192 or 256. The 64 bytes
  // of k cover even the largest, 512 bits.
  for (int bits : {0, 64, 100, 127, 512}) {
    SCOPED_TRACE(bits);
    aes_key key;
    // With a known non-zero fill, a write to any part of the schedule, the round count included,
    // shows up in the comparison below.
    std::memset(&key, 0xa5, sizeof(key));
    aes_key before = key;
    EXPECT_EQ(aes_armv8_set_encrypt_key(k.data(), bits, &key), -2);
    EXPECT_EQ(aes_armv8_set_decrypt_key(k.data(), bits, &key), -2);
    EXPECT_EQ(std::memcmp(&key, &before, sizeof(key)), 0);
  }
}

TEST(AesCbc, NistVectorsBothDirections) {
  for (const auto &v : kAesCbcVectors) {
    SCOPED_TRACE(v.ct);
    bytes k = hex(v.key), iv = hex(v.iv), pt = hex(v.pt), ct = hex(v.ct);
    aes_key enc, dec;
    keys_for(k, &enc, &dec);
    bytes out(pt.size());
    // The kernel overwrites its IV argument, so it works on a copy and iv stays available for the
    // decryption.
    bytes chain = iv;
    aes_armv8_cbc_encrypt(pt.data(), out.data(), pt.size(), &enc, chain.data(), 1);
    EXPECT_EQ(out, ct);
    // After encryption the chain holds the last ciphertext block, which is the IV a following call
    // needs.
    EXPECT_EQ(to_hex(chain), to_hex(&ct[ct.size() - 16], 16));
    chain = iv;
    aes_armv8_cbc_encrypt(ct.data(), out.data(), ct.size(), &dec, chain.data(), 0);
    EXPECT_EQ(out, pt);
    // Decryption must leave the last ciphertext block too, not the last plaintext block, since
    // that is what the next block is XORed with.
    EXPECT_EQ(to_hex(chain), to_hex(&ct[ct.size() - 16], 16));
  }
}

TEST(AesCbc, InPlaceDecryptionMatchesOutOfPlace) {
  aes_key enc, dec;
  keys_for(pattern(32, 7), &enc, &dec);
  // Decryption runs in wide groups with a tail for what is left. With groups of three, for
  // example, 7 blocks run as two groups and a tail of one.
  for (size_t blocks : {1, 2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(blocks);
    const bytes ct = pattern(16 * blocks, (uint32_t)blocks);
    const bytes iv = pattern(16, 99);
    bytes out(ct.size()), chain = iv;
    aes_armv8_cbc_encrypt(ct.data(), out.data(), ct.size(), &dec, chain.data(), 0);
    bytes inplace = ct, chain2 = iv;
    // Each plaintext block needs the ciphertext block before it, which in-place output overwrites.
    // The result is right only if a group's ciphertext is read before its output is written and
    // the last block is carried over in the chain.
    aes_armv8_cbc_encrypt(inplace.data(), inplace.data(), inplace.size(), &dec, chain2.data(), 0);
    EXPECT_EQ(inplace, out);
    EXPECT_EQ(chain2, chain);
    // And back again with encryption.
    chain = iv;
    aes_armv8_cbc_encrypt(out.data(), out.data(), out.size(), &enc, chain.data(), 1);
    EXPECT_EQ(out, ct);
  }
}

TEST(AesCbc, PartialBlocksAndChainedCalls) {
  aes_key enc, dec;
  keys_for(pattern(16, 3), &enc, &dec);
  const bytes pt = pattern(48, 4);
  const bytes iv = pattern(16, 5);

  // Below one block nothing changes.
  bytes out(48, 0x11), chain = iv;
  // 15 / 16 is 0 blocks, and the kernel returns before it loads or stores the IV.
  aes_armv8_cbc_encrypt(pt.data(), out.data(), 15, &enc, chain.data(), 1);
  EXPECT_EQ(out, bytes(48, 0x11));
  EXPECT_EQ(chain, iv);

  // 40 bytes: two blocks, the second ciphertext block becomes the chain.
  bytes whole(48), c = iv;
  aes_armv8_cbc_encrypt(pt.data(), whole.data(), 48, &enc, c.data(), 1);
  chain = iv;
  // 40 / 16 is 2, so the last 8 bytes are ignored. The kernel reports nothing about them;
  // buffering a partial block is the caller's job.
  aes_armv8_cbc_encrypt(pt.data(), out.data(), 40, &enc, chain.data(), 1);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 32), bytes(whole.begin(), whole.begin() + 32));
  EXPECT_EQ(out[32], 0x11);
  EXPECT_EQ(chain, bytes(whole.begin() + 16, whole.begin() + 32));

  // Three calls of one block give the same as one call of three.
  chain = iv;
  // The IV written back by one call starts the next, so chain must not be reset inside the loop.
  for (int i = 0; i < 3; i++) aes_armv8_cbc_encrypt(&pt[16 * i], &out[16 * i], 16, &enc, chain.data(), 1);
  EXPECT_EQ(out, whole);
  chain = iv;
  bytes back(48);
  for (int i = 0; i < 3; i++) aes_armv8_cbc_encrypt(&whole[16 * i], &back[16 * i], 16, &dec, chain.data(), 0);
  EXPECT_EQ(back, pt);
}

TEST(AesCtr, Rfc3686Vectors) {
  for (const auto &v : kAesCtrVectors) {
    SCOPED_TRACE(v.ct);
    bytes k = hex(v.key), ctr = hex(v.counter), pt = hex(v.pt), ct = hex(v.ct);
    aes_key enc;
    ASSERT_EQ(aes_armv8_set_encrypt_key(k.data(), (int)k.size() * 8, &enc), 0);
    // The kernel takes whole blocks; a tail is the start of one more block.
    const size_t blocks = (pt.size() + 15) / 16;
    // 20 bytes of plaintext, for example, give (20 + 15) / 16 = 2 blocks. The zero fill makes the
    // rest of the last block defined, and its output is left out of the comparison.
    bytes in(16 * blocks, 0), out(16 * blocks);
    std::memcpy(in.data(), pt.data(), pt.size());
    const bytes ctr_before = ctr;
    aes_armv8_ctr32_encrypt_blocks(in.data(), out.data(), blocks, &enc, ctr.data());
    EXPECT_EQ(to_hex(out.data(), ct.size()), to_hex(ct));
    // The kernel does not advance the caller's counter. Whoever splits a message over several
    // calls has to add the block count between them.
    EXPECT_EQ(ctr, ctr_before);
  }
}

TEST(AesCtr, CounterWrapsWithinTheLastWord) {
  aes_key enc;
  ASSERT_EQ(aes_armv8_set_encrypt_key(pattern(32, 8).data(), 256, &enc), 0);
  for (size_t blocks : {1, 2, 3, 4, 7}) {
    SCOPED_TRACE(blocks);
    bytes counter = pattern(16, 9);
    // The last word starts at fffffffe, so blocks 0 and 1 use fffffffe and ffffffff and block 2
    // uses 00000000. A carry into byte 11 would be an error: the first 12 bytes stay fixed.
    counter[12] = counter[13] = counter[14] = 0xff;
    counter[15] = 0xfe;
    const bytes in = pattern(16 * blocks, 10);
    bytes out(in.size());
    aes_armv8_ctr32_encrypt_blocks(in.data(), out.data(), blocks, &enc, counter.data());
    for (size_t j = 0; j < blocks; j++) {
      bytes cb = counter;
      // Unsigned 32-bit addition wraps by itself, which gives the expected counter word without a
      // special case.
      const uint32_t word = 0xfffffffeu + (uint32_t)j;
      cb[12] = (uint8_t)(word >> 24);
      cb[13] = (uint8_t)(word >> 16);
      cb[14] = (uint8_t)(word >> 8);
      cb[15] = (uint8_t)word;
      uint8_t ks[16];
      // The expected keystream is the encrypted counter block, computed with the single-block
      // function so that it does not depend on how the CTR kernel groups its blocks.
      aes_armv8_encrypt_block(cb.data(), ks, &enc);
      for (int i = 0; i < 16; i++) EXPECT_EQ(out[16 * j + i], in[16 * j + i] ^ ks[i]);
    }
  }
}

}  // namespace
