/*
 * Checks the shared DICE encoders, the input rule and the in-place COSE_Sign1 builder against byte
 * strings written out by hand and against sizes computed apart from the code under test. Signing
 * goes through fake_sign, which copies its message into a FakeSigner, so a test can compare the
 * exact Sig_structure and see whether signing ran at all; no real key is involved. Calls with
 * short or zero capacity check that the needed size is still reported, and guard bytes after some
 * outputs reveal a write past the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cbor.h"
#include "cose.h"
#include "dice.h"
#include "ext_test_util.h"
#include "kipc/err.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) { return ext_test::to_hex(p, n); }

// CBOR stores a negative n as -1 - n, so the key -70002 becomes 3a followed by 70001, which is
// 0x00011171. The leading byte a0 to a5 counts the selected entries.
TEST(DiceConfigDescriptor, FlagsSelectTheEntries) {
  struct Case {
    uint32_t flags;
    const char* expected;
  } cases[] = {
      {0, "a0"},
      // {-70002: "OBL", -70003: 0x1234}
      {0x3, "a23a0001117163 4f424c 3a00011172191234"},
      // {-70002: "OBL", -70006: null}
      {0x11, "a23a0001117163 4f424c 3a00011175f6"},
      {0x1f,
       "a53a0001117163 4f424c 3a00011172191234 3a00011173f6 3a000111741b0000000100000000 "
       "3a00011175f6"},
      // Bits above the five entries select nothing.
      {0xffffffe1, "a13a0001117163 4f424c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    std::string want;
    // The spaces in the expected strings only set the name apart and break up entries; they are
    // dropped before comparing.
    for (const char* p = c.expected; *p; p++) {
      if (*p != ' ') want += *p;
    }
    // 0x100000000 is one past 32 bits, so it must take the 9-byte form starting with 1b, while
    // 0x1234 takes the 3-byte form starting with 19.
    const dice_config_desc desc = {c.flags, "OBL", 0x1234, 0x100000000ull};
    uint8_t buf[64];
    size_t len = 0;
    ASSERT_EQ(dice_config_descriptor_encode(&desc, sizeof(buf), buf, &len), DICE_OK);
    EXPECT_EQ(hex(buf, len), want);
    size_t measured = 0;
    EXPECT_EQ(dice_config_descriptor_encode(&desc, 0, nullptr, &measured), DICE_BUFFER_TOO_SMALL);
    EXPECT_EQ(measured, len);
    // The empty map is the single byte a0; one byte less is capacity 0, which the measuring call
    // above has covered.
    if (len > 1) {
      EXPECT_EQ(dice_config_descriptor_encode(&desc, len - 1, buf, &measured),
                DICE_BUFFER_TOO_SMALL);
      EXPECT_EQ(measured, len);
    }
  }
  // The normal-world layer's descriptor fits its 48-byte buffer.
  const dice_config_desc keslin = {0x11, "Keslin", 0, 0};
  uint8_t buf[48];
  size_t len = 0;
  ASSERT_EQ(dice_config_descriptor_encode(&keslin, sizeof(buf), buf, &len), DICE_OK);
  // 19 bytes: map head 1, key 5, text head and name 7, key 5, null 1.
  EXPECT_EQ(hex(buf, len), "a23a00011171664b65736c696e3a00011175f6");
}

TEST(DiceIdToHex, DigitsAsFarAsTheOutputGoes) {
  uint8_t id[DICE_ID_SIZE];
  // The bytes run 0x0f, 0x20, 0x31 and on, cut to eight bits. The first must print as "0f", so
  // swapped nibbles would show at once.
  for (size_t i = 0; i < sizeof(id); i++) id[i] = static_cast<uint8_t>(0x0f + 0x11 * i);
  const std::string full = hex(id, sizeof(id));
  char out[DICE_ID_HEX_SIZE + 1];
  // 39 stops after the high digit of the last byte, so an odd size must not round up to a whole
  // pair.
  for (size_t out_size : {size_t{40}, size_t{39}, size_t{1}, size_t{0}}) {
    SCOPED_TRACE(out_size);
    std::memset(out, '#', sizeof(out));
    dice_id_to_hex(id, sizeof(id), out, out_size);
    EXPECT_EQ(std::string(out, out_size), full.substr(0, out_size));
    EXPECT_EQ(out[out_size], '#') << "wrote past the output";
  }
  std::memset(out, '#', sizeof(out));
  // Three bytes give six digits, and the '#' left at index 6 proves that no terminator is added.
  dice_id_to_hex(id, 3, out, sizeof(out));  // the input ends first
  EXPECT_EQ(std::string(out, 7), full.substr(0, 6) + "#");
}

TEST(DiceInputs, ConfigTypeRule) {
  // All zero means an inline configuration, which needs no descriptor.
  dice_input_values in = {};
  EXPECT_EQ(dice_check_inputs(&in), DICE_OK);
  in.config_type = DICE_CONFIG_TYPE_DESCRIPTOR;
  EXPECT_EQ(dice_check_inputs(&in), DICE_INVALID_INPUT);
  const uint8_t empty_map = 0xa0;
  in.config_desc = &empty_map;
  in.config_desc_size = 1;
  EXPECT_EQ(dice_check_inputs(&in), DICE_OK);
  // The descriptor is still set here, so the rejection comes from the type alone.
  in.config_type = 2;
  EXPECT_EQ(dice_check_inputs(&in), DICE_INVALID_INPUT);
}

TEST(DiceResult, SoftwareChainStatus) {
  EXPECT_EQ(dice_result_to_os(DICE_OK), 0);
  EXPECT_EQ(dice_result_to_os(DICE_INVALID_INPUT), ERR_INVALID_ARGS);
  EXPECT_EQ(dice_result_to_os(DICE_BUFFER_TOO_SMALL), ERR_NOT_ENOUGH_BUFFER);
  EXPECT_EQ(dice_result_to_os(DICE_PLATFORM_ERROR), 3);
}

// A signer that records what it was given and signs with a fixed pattern.
struct FakeSigner {
  Bytes signed_bytes;
  int calls = 0;
  int result = DICE_OK;
  // Bytes that fake_sign writes. Set it to the signature size of the algorithm under test, 64 for
  // EdDSA or 96 for ES384, or the write will not match the room the builder keeps for it.
  size_t sig_len = 64;
};

// Records the message and writes the pattern even when result is a failure, so the caller has to
// go by the return value and not by the signature bytes.
int fake_sign(void* ctx, const uint8_t* message, size_t len, uint8_t* sig) {
  auto* s = static_cast<FakeSigner*>(ctx);
  s->calls++;
  s->signed_bytes.assign(message, message + len);
  std::memset(sig, 0x5a, s->sig_len);
  return s->result;
}

// The Sig_structure and COSE_Sign1 sizes of a payload and aad, composed here
// from the header sizes of RFC 8949.
size_t header_size(size_t n) { return n < 24 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5; }
// Array head, "Signature1" with its head (1 + 10), protected header with a 1-byte head, then aad
// and payload. The 1-byte head holds only while prot is below 24.
size_t sig_structure_size(size_t prot, size_t aad, size_t payload) {
  return 1 + 11 + 1 + prot + header_size(aad) + aad + header_size(payload) + payload;
}
// Array head, protected header with its head, the empty unprotected map a0, then payload and
// signature.
size_t sign1_size(size_t prot, size_t payload, size_t sig) {
  return 1 + 1 + prot + 1 + header_size(payload) + payload + header_size(sig) + sig;
}

TEST(DiceSign1Build, SignsTheSigStructureAndWritesTheSign1) {
  const Bytes aad = {0xa1, 0xa2};
  const Bytes payload = {1, 2, 3, 4, 5};
  FakeSigner signer;
  uint8_t buf[128];
  size_t len = 0;
  ASSERT_EQ(dice_sign1_build(COSE_ALG_EDDSA, fake_sign, &signer, aad.data(), aad.size(),
                             payload.data(), payload.size(), sizeof(buf), buf, &len),
            DICE_OK);
  EXPECT_EQ(signer.calls, 1);
  // 25 bytes: 84, the 11-byte context string, 43 with the header {1: -8}, 42 with the aad, 45 with
  // the payload.
  EXPECT_EQ(hex(signer.signed_bytes.data(), signer.signed_bytes.size()),
            "846a5369676e61747572653143a1012742a1a2450102030405");
  std::string sig_hex;
  for (int i = 0; i < 64; i++) sig_hex += "5a";
  EXPECT_EQ(hex(buf, len), "8443a10127a0450102030405" "5840" + sig_hex);

  FakeSigner es384;
  es384.sig_len = 96;
  ASSERT_EQ(dice_sign1_build(COSE_ALG_ES384, fake_sign, &es384, nullptr, 0, payload.data(),
                             payload.size(), sizeof(buf), buf, &len),
            DICE_OK);
  // -35 needs two bytes, 38 22, so the protected header grows to four bytes and its head to 44.
  // The null aad still appears, as the empty byte string 40.
  EXPECT_EQ(hex(es384.signed_bytes.data(), es384.signed_bytes.size()),
            "846a5369676e61747572653144a101382240450102030405");
  EXPECT_EQ(len, sign1_size(4, 5, 96));
  // 13 bytes come before the signature: 1 + 1 + 4 + 1 + 1 + 5. Its own head follows as 58 60, a
  // length of 96.
  EXPECT_EQ(hex(buf, 13), "8444a1013822a0450102030405");
  EXPECT_EQ(hex(buf + 13, 2), "5860");

  FakeSigner failing;
  failing.result = DICE_PLATFORM_ERROR;
  EXPECT_EQ(dice_sign1_build(COSE_ALG_EDDSA, fake_sign, &failing, nullptr, 0, payload.data(),
                             payload.size(), sizeof(buf), buf, &len),
            DICE_PLATFORM_ERROR);
  FakeSigner unused;
  EXPECT_EQ(dice_sign1_build(-7, fake_sign, &unused, nullptr, 0, payload.data(), payload.size(),
                             sizeof(buf), buf, &len),
            DICE_INVALID_INPUT);
  // An unknown algorithm is refused before the signer is called.
  EXPECT_EQ(unused.calls, 0);
}

// Around both sizes, with the Sig_structure the larger (long aad) and the
// smaller (no aad): below the larger size nothing is signed and the needed
// size comes back; at it the build succeeds.
TEST(DiceSign1Build, CapacityTable) {
  struct Case {
    const char* name;
    size_t aad_len, payload_len;
  } cases[] = {
      {"sign1 larger", 0, 30},
      {"sig_structure larger", 300, 30},
      {"3-byte payload header", 0, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes aad(c.aad_len, 0x11), payload(c.payload_len, 0x22);
    const size_t sig_structure = sig_structure_size(3, c.aad_len, c.payload_len);
    const size_t sign1 = sign1_size(3, c.payload_len, 64);
    // For the three cases the Sig_structure and COSE_Sign1 sizes are 49 and 104, 351 and 104, 320
    // and 375. Both forms share one buffer, so the larger decides.
    const size_t needed = sig_structure > sign1 ? sig_structure : sign1;
    for (size_t cap : {size_t{0}, sig_structure - 1, sig_structure, sign1 - 1, sign1, needed - 1,
                       needed, needed + 1}) {
      SCOPED_TRACE(cap);
      FakeSigner signer;
      Bytes buf(cap + 4, 0xee);
      // A value no case produces, so a length that was never written cannot pass.
      size_t len = 12345;
      const int rc = dice_sign1_build(COSE_ALG_EDDSA, fake_sign, &signer, aad.data(), aad.size(),
                                      payload.data(), payload.size(), cap,
                                      cap ? buf.data() : nullptr, &len);
      for (size_t i = cap; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xee) << "wrote past capacity";
      if (cap < needed) {
        EXPECT_EQ(rc, DICE_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, needed);
        EXPECT_EQ(signer.calls, 0);
      } else {
        EXPECT_EQ(rc, DICE_OK);
        // On success the length is that of the COSE_Sign1, even where the buffer had to be larger
        // for the Sig_structure: 104 out of 351 in the second case.
        EXPECT_EQ(len, sign1);
        EXPECT_EQ(signer.signed_bytes.size(), sig_structure);
      }
    }
  }
}

TEST(DiceSign1Finish, PayloadMovesOnlyDownAndStaysInside) {
  const uint8_t prot[] = {0xa1, 0x01, 0x27};
  const uint8_t sig[64] = {};
  uint8_t buf[128] = {};
  size_t len = 0;
  // The COSE_Sign1 head of a 10-byte payload is 7 bytes: an offset below
  // that would need an upward move.
  EXPECT_EQ(dice_sign1_finish(prot, 3, 6, 10, sig, 64, sizeof(buf), buf, &len),
            DICE_PLATFORM_ERROR);
  // At offset 7 the payload is already in its final place, the lowest offset that is accepted.
  EXPECT_EQ(dice_sign1_finish(prot, 3, 7, 10, sig, 64, sizeof(buf), buf, &len), DICE_OK);
  EXPECT_EQ(len, 7u + 10 + 2 + 64);
  // 120 + 10 ends at 130, beyond the 128-byte buffer.
  EXPECT_EQ(dice_sign1_finish(prot, 3, 120, 10, sig, 64, sizeof(buf), buf, &len),
            DICE_PLATFORM_ERROR);
  // SIZE_MAX + 10 wraps to 9, so a bounds check that simply adds the two would let this through.
  EXPECT_EQ(dice_sign1_finish(prot, 3, SIZE_MAX, 10, sig, 64, sizeof(buf), buf, &len),
            DICE_PLATFORM_ERROR);
  // Room for the payload but not the signature.
  EXPECT_EQ(dice_sign1_finish(prot, 3, 20, 10, sig, 64, 40, buf, &len), DICE_BUFFER_TOO_SMALL);
  // The payload ends at 30, inside the 40 bytes, but the result needs 83; that size is reported.
  EXPECT_EQ(len, 7u + 10 + 2 + 64);
}

}  // namespace
