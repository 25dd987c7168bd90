// The lockforge shared types: defaults, every field alone, and the byte
// examples of the app interface.

#include <cstdint>

#include "pellix/app/lockforge/lockforge_types.pb.h"
#include "test_util.h"

namespace pellix::app::lockforge {
namespace {

using namespace ::pellix::app::testing;

// Checks the message types that the lockforge requests nest, by passing tables of rows to the
// shared runners. The three tests build on one another in scope: default instances with their full
// names, then objects built through setters and compared with exact bytes, then bytes parsed and
// written back. The rows with literal hex cover what a single field cannot show, such as the order
// of repeated entries, lengths of nested messages and the place of unknown fields.
TEST(LockforgeTypesSchema, Defaults) {
  RunDefaultCases({
      {&KeyParameter::default_instance(), "pellix.app.lockforge.KeyParameter"},
      {&KeyParameters::default_instance(), "pellix.app.lockforge.KeyParameters"},
      {&KeyBlob::default_instance(), "pellix.app.lockforge.KeyBlob"},
      {&OperationHandle::default_instance(), "pellix.app.lockforge.OperationHandle"},
      {&HardwareAuthToken::default_instance(), "pellix.app.lockforge.HardwareAuthToken"},
      {&VerificationToken::default_instance(), "pellix.app.lockforge.VerificationToken"},
      {&RSAKey::default_instance(), "pellix.app.lockforge.RSAKey"},
      {&ECKey::default_instance(), "pellix.app.lockforge.ECKey"},
      {&SymmetricKey::default_instance(), "pellix.app.lockforge.SymmetricKey"},
      {&OmbrinKey::default_instance(), "pellix.app.lockforge.OmbrinKey"},
      {&OmbrinSignature::default_instance(), "pellix.app.lockforge.OmbrinSignature"},
      {&OmbrinSecret::default_instance(), "pellix.app.lockforge.OmbrinSecret"},
      {&MacedKey::default_instance(), "pellix.app.lockforge.MacedKey"},
      {&KeysToSign::default_instance(), "pellix.app.lockforge.KeysToSign"},
  });
}

// HardwareAuthToken has no row for field 4: its numbers go from 3 (18) to 5 (28), and the decoding
// test below relies on 4 being unknown. Repeated fields use the same tag form as a single nested
// message, here 0A for field 1.
TEST(LockforgeTypesSchema, Encodings) {
  // Repeated entries keep their order, and an empty one still takes its place as 0A 00, so the
  // three entries give 0A 02 08 01, 0A 00, 0A 02 10 02. Dropping the empty one would shift the
  // later indexes. Lengths count from the inside out: 22 01 6B is 3 bytes, which with its prefix
  // 0A 03 makes 5, hence 1A 05. A bytes field set to the empty string writes nothing. The entry
  // count is asserted first because the lines after it index the list.
  RunEncodingCases({
      QP_ENUM_CASE(KeyParameter, field_1, "08"),
      QP_U32_CASE(KeyParameter, field_2, "10"),
      QP_U64_CASE(KeyParameter, field_3, "18"),
      QP_BYTES_CASE(KeyParameter, field_4, "22"),
      QP_REP_CASE(KeyParameters, entries, "0A"),
      QP_BYTES_CASE(KeyBlob, field_1, "0A"),
      QP_U64_CASE(OperationHandle, field_1, "08"),
      QP_U64_CASE(HardwareAuthToken, field_1, "08"),
      QP_U64_CASE(HardwareAuthToken, field_2, "10"),
      QP_U64_CASE(HardwareAuthToken, field_3, "18"),
      QP_U64_CASE(HardwareAuthToken, field_5, "28"),
      QP_BYTES_CASE(HardwareAuthToken, field_6, "32"),
      QP_U32_CASE(HardwareAuthToken, field_7, "38"),
      QP_U64_CASE(VerificationToken, field_1, "08"),
      QP_U64_CASE(VerificationToken, field_2, "10"),
      QP_MSG_CASE(VerificationToken, key_params, "1A"),
      QP_ENUM_CASE(VerificationToken, field_4, "20"),
      QP_BYTES_CASE(VerificationToken, field_5, "2A"),
      QP_U32_CASE(RSAKey, field_1, "08"),
      QP_BYTES_CASE(RSAKey, field_2, "12"),
      QP_BYTES_CASE(RSAKey, field_3, "1A"),
      QP_U32_CASE(ECKey, field_1, "08"),
      QP_BYTES_CASE(ECKey, field_2, "12"),
      QP_BYTES_CASE(ECKey, field_3, "1A"),
      QP_BYTES_CASE(ECKey, field_4, "22"),
      QP_BYTES_CASE(SymmetricKey, field_1, "0A"),
      QP_BYTES_CASE(OmbrinKey, field_1, "0A"),
      QP_BYTES_CASE(OmbrinSignature, field_1, "0A"),
      QP_BYTES_CASE(OmbrinSignature, field_2, "12"),
      QP_BYTES_CASE(OmbrinSecret, field_1, "0A"),
      QP_BYTES_CASE(OmbrinSecret, field_2, "12"),
      QP_BYTES_CASE(OmbrinSecret, field_3, "1A"),
      QP_BYTES_CASE(MacedKey, field_1, "0A"),
      QP_REP_CASE(KeysToSign, keys, "0A"),
      {"empty bytes value is not written", QP_BUILD(KeyBlob, m->set_field_1("")), "",
       QP_CHECK_FIELD(KeyBlob, EXPECT_TRUE(m.field_1().empty()))},
      {"HardwareAuthToken.field_7 = 0x80000000",
       QP_BUILD(HardwareAuthToken, m->set_field_7(0x80000000u)), "38 80 80 80 80 08",
       QP_CHECK_FIELD(HardwareAuthToken, EXPECT_EQ(m.field_7(), 0x80000000u))},
      {"KeyParameters with ordered entries",
       QP_BUILD(KeyParameters, m->add_entries()->set_field_1(1); m->add_entries();
                                m->add_entries()->set_field_2(2)),
       "0A 02 08 01 0A 00 0A 02 10 02",
       QP_CHECK_FIELD(KeyParameters, ASSERT_EQ(m.entries_size(), 3);
                                      EXPECT_EQ(m.entries(0).field_1(), 1);
                                      EXPECT_EQ(m.entries(2).field_2(), 2u))},
      {"VerificationToken with filled key_params",
       QP_BUILD(VerificationToken,
                m->set_field_1(7); m->mutable_key_params()->add_entries()->set_field_4("k")),
       "08 07 1A 05 0A 03 22 01 6B",
       QP_CHECK_FIELD(VerificationToken,
                      EXPECT_EQ(m.key_params().entries(0).field_4(), "k"))},
  });
}

// Shows that the number of records survives even if each is empty, and that a number missing from
// the class is carried along instead of being lost.
TEST(LockforgeTypesSchema, Decoding) {
  // The factories return a new object per call, so no row starts with what another row parsed.
  auto keys = [] { return std::unique_ptr<quilpack::MessageLite>(new KeysToSign); };
  auto token = [] { return std::unique_ptr<quilpack::MessageLite>(new HardwareAuthToken); };
  auto verification = [] { return std::unique_ptr<quilpack::MessageLite>(new VerificationToken); };
  // Each 0A 00 adds one MacedKey to the list, so three of them give size 3 and the same six bytes
  // back. In the second row 20 05 is field 4 holding 5; it comes first in the input but moves
  // behind the known field 7. In the last row key_params must stay absent, not become present and
  // empty.
  RunDecodingCases({
      {"three empty MacedKey records", keys, "0A 00 0A 00 0A 00", true,
       [](const quilpack::MessageLite& m) { EXPECT_EQ(As<KeysToSign>(m).keys_size(), 3); },
       "0A 00 0A 00 0A 00"},
      {"HardwareAuthToken field 4 kept after field 7", token, "20 05 38 01", true,
       [](const quilpack::MessageLite& m) { EXPECT_EQ(As<HardwareAuthToken>(m).field_7(), 1u); },
       "38 01 20 05"},
      {"VerificationToken without key_params", verification, "08 01", true,
       [](const quilpack::MessageLite& m) { EXPECT_FALSE(As<VerificationToken>(m).has_key_params()); },
       "08 01"},
  });
}

}  // namespace
}  // namespace pellix::app::lockforge
