/*
 * Checks the CBOR writer and the COSE structures built on it against expected bytes written as
 * hex. A case pairs a name with a writer function and its expected encoding; run_cases passes the
 * function to encode, which runs it twice, first to measure and then into a buffer of exactly that
 * size. The overflow test drives the writer directly instead, because it needs buffers that are
 * too small and cursors set by hand.
 */
#include "cbor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cose.h"
#include "ext_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Writer = std::function<void(CborOut*)>;

std::string hex(const Bytes& b) { return ext_test::to_hex(b); }

// Runs w on a null writer (the measurement), then into an exact buffer with
// guard bytes on both sides; returns the bytes written.
Bytes encode(const Writer& w) {
  // A writer function has to give the same output on both runs, since the first run's cursor fixes
  // the buffer size for the second.
  CborOut measure = {nullptr, 0, 0};
  w(&measure);
  EXPECT_NE(measure.cursor, SIZE_MAX);
  // The 8 extra bytes are 4 guards on each side. The writer is told only the measured size, so one
  // byte too many lands in a guard and changes its 0xee.
  Bytes buf(measure.cursor + 8, 0xee);
  CborOut out = {buf.data() + 4, measure.cursor, 0};
  w(&out);
  // An exact fit leaves the cursor equal to size, which does not count as overflow.
  EXPECT_FALSE(CborOutOverflowed(&out));
  EXPECT_EQ(out.cursor, measure.cursor) << "the null writer measured another size";
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(buf[i], 0xee);
    EXPECT_EQ(buf[buf.size() - 1 - i], 0xee);
  }
  return Bytes(buf.begin() + 4, buf.end() - 4);
}

struct Case {
  const char* name;
  Writer write;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace adds the case's name to failures raised inside encode as well, where the name is
    // not known.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(encode(c.write)), c.expected);
  }
}

Writer uint_of(uint64_t v) {
  return [v](CborOut* o) { cbor_put_uint(v, o); };
}
Writer int_of(int64_t v) {
  return [v](CborOut* o) { cbor_put_int(v, o); };
}
// The lambda keeps the pointer and not the text, so the string must outlive the writer; string
// literals do.
Writer text_of(const char* s) {
  return [s](CborOut* o) { cbor_put_tstr_z(s, o); };
}

// RFC 8949 Appendix A, the items this writer can express.
TEST(CborOut, Rfc8949AppendixA) {
  // The byte string case captures this array by reference, which holds because run_cases finishes
  // before the array goes out of scope.
  const uint8_t four[] = {1, 2, 3, 4};
  run_cases({
      {"0", uint_of(0), "00"},
      {"1", uint_of(1), "01"},
      {"10", uint_of(10), "0a"},
      {"23", uint_of(23), "17"},
      {"24", uint_of(24), "1818"},
      {"25", uint_of(25), "1819"},
      {"100", uint_of(100), "1864"},
      {"1000", uint_of(1000), "1903e8"},
      {"1000000", uint_of(1000000), "1a000f4240"},
      {"1000000000000", uint_of(1000000000000ull), "1b000000e8d4a51000"},
      {"2^64-1", uint_of(UINT64_MAX), "1bffffffffffffffff"},
      {"-1", int_of(-1), "20"},
      {"-10", int_of(-10), "29"},
      {"-100", int_of(-100), "3863"},
      {"-1000", int_of(-1000), "3903e7"},
      {"-2^63", int_of(INT64_MIN), "3b7fffffffffffffff"},
      {"h''", [](CborOut* o) { cbor_put_bstr(nullptr, 0, o); }, "40"},
      {"h'01020304'", [&](CborOut* o) { cbor_put_bstr(four, 4, o); }, "4401020304"},
      {"\"\"", text_of(""), "60"},
      {"\"a\"", text_of("a"), "6161"},
      {"\"IETF\"", text_of("IETF"), "6449455446"},
      {"\"\\\"\\\\\"", text_of("\"\\"), "62225c"},
      {"\"\\u00fc\"", text_of("\xc3\xbc"), "62c3bc"},
      {"[]", [](CborOut* o) { cbor_put_array(0, o); }, "80"},
      {"[1, [2, 3], [4, 5]]",
       [](CborOut* o) {
         cbor_put_array(3, o);
         cbor_put_uint(1, o);
         cbor_put_array(2, o);
         cbor_put_uint(2, o);
         cbor_put_uint(3, o);
         cbor_put_array(2, o);
         cbor_put_uint(4, o);
         cbor_put_uint(5, o);
       },
       "8301820203820405"},
      {"[1, ..., 25]",
       [](CborOut* o) {
         // A count of 25 no longer fits the initial byte, so the array header is 98 19. The
         // elements change form at the same point: 23 is 17, but 24 is 18 18.
         cbor_put_array(25, o);
         for (uint64_t i = 1; i <= 25; i++) cbor_put_uint(i, o);
       },
       "98190102030405060708090a0b0c0d0e0f101112131415161718181819"},
      {"{}", [](CborOut* o) { cbor_put_map(0, o); }, "a0"},
      {"{1: 2, 3: 4}",
       [](CborOut* o) {
         // The map header counts pairs, not items: 2 here, followed by four integers that
         // alternate key and value.
         cbor_put_map(2, o);
         for (uint64_t i = 1; i <= 4; i++) cbor_put_uint(i, o);
       },
       "a201020304"},
      {"{\"a\": 1, \"b\": [2, 3]}",
       [](CborOut* o) {
         cbor_put_map(2, o);
         cbor_put_tstr_z("a", o);
         cbor_put_uint(1, o);
         cbor_put_tstr_z("b", o);
         cbor_put_array(2, o);
         cbor_put_uint(2, o);
         cbor_put_uint(3, o);
       },
       "a26161016162820203"},
      {"null", [](CborOut* o) { cbor_put_null(o); }, "f6"},
      {"1(1363896240)",
       [](CborOut* o) {
         cbor_put_tag(1, o);
         cbor_put_uint(1363896240, o);
       },
       "c11a514b67b0"},
      {"encoded [1]", [](CborOut* o) { cbor_put_encoded(reinterpret_cast<const uint8_t*>("\x81\x01"), 2, o); },
       "8101"},
  });
}

// The argument-size boundaries and the negative values the COSE and DICE
// structures use; the 64-bit arguments also on the 32-bit build.
TEST(CborOut, ArgumentSizes) {
  // Each boundary is tested on both sides: 23 takes no argument byte and 24 takes one, 255 takes
  // one and 256 two, 65535 two and 65536 four, 2^32-1 four and 2^32 eight. Negative values shift
  // by one, so -2^32 still has the four-byte argument ffffffff.
  run_cases({
      {"23", uint_of(23), "17"},
      {"24", uint_of(24), "1818"},
      {"255", uint_of(255), "18ff"},
      {"256", uint_of(256), "190100"},
      {"65535", uint_of(65535), "19ffff"},
      {"65536", uint_of(65536), "1a00010000"},
      {"2^32-1", uint_of(4294967295u), "1affffffff"},
      {"2^32", uint_of(4294967296ull), "1b0000000100000000"},
      {"array 2^32", [](CborOut* o) { cbor_put_array(4294967296ull, o); }, "9b0000000100000000"},
      {"tag 3722362", [](CborOut* o) { cbor_put_tag(3722362, o); }, "da0038cc7a"},
      {"-1", int_of(-1), "20"},
      {"-8", int_of(-8), "27"},
      {"-35", int_of(-35), "3822"},
      {"-70002", int_of(-70002), "3a00011171"},
      {"-4670553", int_of(-4670553), "3a00474458"},
      {"-2^32", int_of(-4294967296ll), "3affffffff"},
      {"-2^32-1", int_of(-4294967297ll), "3b0000000100000000"},
  });
}

// A write that does not fit writes nothing, and nothing later does either,
// while the cursor keeps counting; SIZE_MAX stays once reached.
TEST(CborOut, OverflowNeverWritesPastSize) {
  uint8_t buf[8];
  std::memset(buf, 0xee, sizeof(buf));
  // The writer is told 4 bytes although the array has 8, so a write past size would show up in the
  // last four instead of damaging other memory.
  CborOut out = {buf, 4, 0};
  cbor_put_uint(1, &out);               // 1 byte, fits
  cbor_put_uint(65536, &out);           // 5 bytes, does not
  EXPECT_EQ(out.cursor, 6u);
  EXPECT_TRUE(CborOutOverflowed(&out));
  cbor_put_null(&out);                  // would fit the room left, but the cursor is past it
  const uint8_t tail[] = {9, 9};
  cbor_put_bstr(tail, 2, &out);
  // The count goes on after the failure: 1 + 5 = 6, null makes 7, and the byte string adds a
  // header and two bytes for 10.
  EXPECT_EQ(out.cursor, 10u);
  EXPECT_EQ(buf[0], 0x01);
  for (size_t i = 1; i < sizeof(buf); i++) EXPECT_EQ(buf[i], 0xee) << i;

  // A byte string whose header fits but whose bytes do not: header only.
  uint8_t b2[4];
  std::memset(b2, 0xee, sizeof(b2));
  // The header takes 1 of the 3 bytes and leaves 2, too few for the 3 data bytes. The cursor still
  // ends at 4, the size the whole item needs.
  CborOut part = {b2, 3, 0};
  const uint8_t data[] = {1, 2, 3};
  cbor_put_bstr(data, 3, &part);
  EXPECT_EQ(part.cursor, 4u);
  EXPECT_TRUE(CborOutOverflowed(&part));
  EXPECT_EQ(b2[0], 0x43);
  EXPECT_EQ(b2[1], 0xee);

  CborOut huge = {buf, 4, 2};
  // 2 + (SIZE_MAX - 2) is exactly SIZE_MAX, the smallest sum that has to be treated as overflow.
  cbor_reserve(SIZE_MAX - 2, &huge);
  EXPECT_EQ(huge.cursor, SIZE_MAX);
  EXPECT_TRUE(CborOutOverflowed(&huge));
  cbor_put_uint(0, &huge);
  cbor_put_tstr_z("x", &huge);
  EXPECT_EQ(huge.cursor, SIZE_MAX);
  // Even an empty reservation returns null once the mark is set, and the cursor does not wrap
  // round to a small, valid-looking value.
  EXPECT_EQ(cbor_reserve(0, &huge), nullptr);
  EXPECT_EQ(huge.cursor, SIZE_MAX);
}

TEST(Cose, Structures) {
  uint8_t pub[96];
  // Every byte differs from the others, so a swapped or shifted x and y half would change the
  // expected hex.
  for (int i = 0; i < 96; i++) pub[i] = static_cast<uint8_t>(i);
  const std::string x32 = hex(Bytes(pub, pub + 32));
  const std::string x48 = hex(Bytes(pub, pub + 48));
  const std::string y48 = hex(Bytes(pub + 48, pub + 96));
  const uint8_t prot[] = {0xa1, 0x01, 0x27};
  const uint8_t aad[] = {0xaa, 0xbb};
  run_cases({
      {"Ed25519 COSE_Key", [&](CborOut* o) { cose_put_ed25519_key(pub, o); },
       "a5010103270481022006215820" + x32},
      {"P-384 COSE_Key", [&](CborOut* o) { cose_put_p384_key(pub, o); },
       "a501020338222002215830" + x48 + "225830" + y48},
  });
  // Ties the size constants to the real output: 13 bytes of map and labels plus 32 make 45, and 14
  // plus two halves of 48 make 110.
  EXPECT_EQ(encode([&](CborOut* o) { cose_put_ed25519_key(pub, o); }).size(), COSE_ED25519_KEY_SIZE);
  EXPECT_EQ(encode([&](CborOut* o) { cose_put_p384_key(pub, o); }).size(), COSE_P384_KEY_SIZE);
  // The heads end in a byte string header without its content. Payload lengths 300, 23 and 24
  // cover three header forms: 59 01 2c, 57 and 58 18.
  run_cases({
      {"{1: -8}", [](CborOut* o) { cose_put_protected_header(COSE_ALG_EDDSA, o); }, "a10127"},
      {"{1: -35}", [](CborOut* o) { cose_put_protected_header(COSE_ALG_ES384, o); }, "a1013822"},
      {"Sig_structure head",
       [&](CborOut* o) { cose_put_sig_structure_head(prot, 3, aad, 2, 300, o); },
       "846a5369676e61747572653143a1012742aabb59012c"},
      {"Sig_structure head, no aad",
       [&](CborOut* o) { cose_put_sig_structure_head(prot, 3, nullptr, 0, 23, o); },
       "846a5369676e61747572653143a101274057"},
      {"COSE_Sign1 head", [&](CborOut* o) { cose_put_sign1_head(prot, 3, 24, o); },
       "8443a10127a05818"},
  });
  EXPECT_EQ(cose_signature_size(COSE_ALG_EDDSA), 64u);
  EXPECT_EQ(cose_signature_size(COSE_ALG_ES384), 96u);
  // An algorithm outside the two supported ones reports size 0, which dice_sign1_build takes as a
  // refusal.
  EXPECT_EQ(cose_signature_size(-7), 0u);
}

}  // namespace
