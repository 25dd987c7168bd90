// The ovb app's seven classes: defaults, every field alone, and the byte
// examples of the app interface.

#include <cstdint>

#include "pellix/app/ovb/ovb.pb.h"
#include "test_util.h"

namespace pellix::app::ovb {
namespace {

using namespace ::pellix::app::testing;

// Runs the ovb messages through the shared table runners: names and defaults first, then bytes
// from built objects, then parsing. The last test concentrates on GetStateResponse, the reply
// whose production flag must read correctly from several wire forms. Rows are independent, since
// builders and factories make a new object for each call.
TEST(OvbSchema, Defaults) {
  RunDefaultCases({
      {&GetStateRequest::default_instance(), "pellix.app.ovb.GetStateRequest"},
      {&GetStateResponse::default_instance(), "pellix.app.ovb.GetStateResponse"},
      {&CarrierUnlock::default_instance(), "pellix.app.ovb.CarrierUnlock"},
      {&CarrierUnlockRequest::default_instance(), "pellix.app.ovb.CarrierUnlockRequest"},
      {&CarrierLockTestRequest::default_instance(), "pellix.app.ovb.CarrierLockTestRequest"},
      {&ResetToken::default_instance(), "pellix.app.ovb.ResetToken"},
      {&ResetRequest::default_instance(), "pellix.app.ovb.ResetRequest"},
  });
}

// A 64-bit field set to -1 needs the full ten bytes, nine times FF and then 01. In the
// ResetRequest row the nested token is 08 AC 02 for 300 plus 12 02 61 62 for "ab", 7 bytes in all,
// so it is announced by 12 07. Calling mutable_reset_token() twice must return the same nested
// object, or one of the two fields would be missing.
TEST(OvbSchema, Encodings) {
  RunEncodingCases({
      QP_BOOL_CASE(GetStateRequest, field_1, "08"),
      QP_I64_CASE(GetStateResponse, field_1, "08"),
      QP_BOOL_CASE(GetStateResponse, field_2, "10"),
      QP_BOOL_CASE(GetStateResponse, production, "18"),
      QP_U32_CASE(GetStateResponse, field_4, "20"),
      QP_BYTES_CASE(GetStateResponse, field_5, "2A"),
      QP_BOOL_CASE(GetStateResponse, field_6, "30"),
      QP_I64_CASE(CarrierUnlock, field_1, "08"),
      QP_I64_CASE(CarrierUnlock, field_2, "10"),
      QP_BYTES_CASE(CarrierUnlock, field_3, "1A"),
      QP_MSG_CASE(CarrierUnlockRequest, carrier_unlock, "0A"),
      QP_I64_CASE(CarrierLockTestRequest, field_1, "08"),
      QP_I64_CASE(CarrierLockTestRequest, field_2, "10"),
      QP_BYTES_CASE(CarrierLockTestRequest, field_3, "1A"),
      QP_MSG_CASE(CarrierLockTestRequest, carrier_unlock, "22"),
      QP_U32_CASE(ResetToken, field_1, "08"),
      QP_BYTES_CASE(ResetToken, field_2, "12"),
      QP_ENUM_CASE(ResetRequest, field_1, "08"),
      QP_MSG_CASE(ResetRequest, reset_token, "12"),
      // A 64-bit field holding -1, and a nested message with content.
      {"GetStateResponse.field_1 = -1", QP_BUILD(GetStateResponse, m->set_field_1(-1)), "08 FF*9 01",
       QP_CHECK_FIELD(GetStateResponse, EXPECT_EQ(m.field_1(), -1))},
      {"ResetRequest with token",
       QP_BUILD(ResetRequest, m->set_field_1(2); m->mutable_reset_token()->set_field_1(300);
                               m->mutable_reset_token()->set_field_2("ab")),
       "08 02 12 07 08 AC 02 12 02 61 62",
       QP_CHECK_FIELD(ResetRequest, EXPECT_EQ(m.reset_token().field_1(), 300u);
                                     EXPECT_EQ(m.reset_token().field_2(), "ab"))},
  });
}

TEST(OvbSchema, StateReplyDecoding) {
  auto reply = [] { return std::unique_ptr<quilpack::MessageLite>(new GetStateResponse); };
  // Builds a check for the expected flag. It also requires field 4, the next number, to be 0, so a
  // value stored in the wrong field would be noticed.
  auto production = [](bool want) {
    return [want](const quilpack::MessageLite& m) {
      EXPECT_EQ(As<GetStateResponse>(m).production(), want);
      EXPECT_EQ(As<GetStateResponse>(m).field_4(), 0u);
    };
  };
  // Any nonzero varint reads as true but is written as 01, so 18 05 comes back as 18 01. False is
  // the default and is not written, which makes 18 00 and empty input equal after parsing. With
  // tag 1A the number is still 3 but the wire type is bytes, so the flag stays false and the two
  // bytes are kept as unknown.
  RunDecodingCases({
      {"18 01", reply, "18 01", true, production(true), "18 01"},
      {"18 00", reply, "18 00", true, production(false), ""},
      {"empty", reply, "", true, production(false), ""},
      {"18 05 reads true", reply, "18 05", true, production(true), "18 01"},
      {"field 3 as bytes is unknown", reply, "1A 00", true, production(false), "1A 00"},
  });
}

}  // namespace
}  // namespace pellix::app::ovb
