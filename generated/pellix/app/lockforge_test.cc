// The lockforge requests and the provisioning reply: defaults, every field
// alone, and the byte examples of the app interface.

#include <cstdint>
#include <string>

#include "pellix/app/lockforge/lockforge.pb.h"
#include "test_util.h"

namespace pellix::app::lockforge {
namespace {

using namespace ::pellix::app::testing;

// Feeds tables of cases to the runners of test_util.h, so a test here is mainly a list of rows. An
// encoding row goes from a builder through the expected bytes to a check on the fields; a decoding
// row goes from input bytes through the expected parse result to a check and the bytes written
// back. This macro makes the rows of the first table: it pairs a class's default instance with its
// full name, where #C turns the class identifier into text and the compiler joins the two
// literals.
#define QP_DEFAULT(C) {&C::default_instance(), "pellix.app.lockforge." #C}

// QP_DEFAULT(DeleteKeyRequest) gives the default instance and
// "pellix.app.lockforge.DeleteKeyRequest", the form in which TypeName() reports a class. Nothing
// here enumerates the classes by itself, so a new class needs its own row in this table.
TEST(LockforgeSchema, Defaults) {
  RunDefaultCases({
      QP_DEFAULT(GenerateKeyRequest),
      QP_DEFAULT(GetKeyCharacteristicsRequest),
      QP_DEFAULT(ImportKeyRequest),
      QP_DEFAULT(ExportKeyRequest),
      QP_DEFAULT(UpgradeKeyRequest),
      QP_DEFAULT(DeleteKeyRequest),
      QP_DEFAULT(ImportWrappedKeyRequest),
      QP_DEFAULT(StartAttestKeyRequest),
      QP_DEFAULT(ContinueAttestKeyRequest),
      QP_DEFAULT(FinishAttestKeyRequest),
      QP_DEFAULT(BeginOperationRequest),
      QP_DEFAULT(UpdateOperationRequest),
      QP_DEFAULT(FinishOperationRequest),
      QP_DEFAULT(AbortOperationRequest),
      QP_DEFAULT(DeviceLockedRequest),
      QP_DEFAULT(ProvisionPresharedSecretRequest),
      QP_DEFAULT(ProvisionPresharedSecretResponse),
      QP_DEFAULT(OmbrinStartChannelRequest),
      QP_DEFAULT(OmbrinStoreSecretRequest),
      QP_DEFAULT(OmbrinReleaseSecretRequest),
      QP_DEFAULT(IdentityStartAttestKeyRequest),
      QP_DEFAULT(IdentityFinishAttestKeyRequest),
      QP_DEFAULT(GenerateYqpKeyRequest),
      QP_DEFAULT(GenerateYqpCsrRequest),
  });
}

// The last argument is the tag byte of the field: field number times 8 plus the wire type, 0 for
// varints and 2 for bytes and nested messages. Field 10 as a varint gives 10 * 8 + 0 = 0x50, and
// field 8 as a message gives 8 * 8 + 2 = 0x42. An accessor name does not fix the number:
// key_params is field 1 in GenerateKeyRequest (0A), field 2 in UpgradeKeyRequest (12) and field 3
// in BeginOperationRequest (1A), so a tag cannot be copied from one class to another.
TEST(LockforgeSchema, EachFieldAlone) {
  RunEncodingCases({
      QP_MSG_CASE(GenerateKeyRequest, key_params, "0A"),
      QP_U64_CASE(GenerateKeyRequest, field_2, "10"),
      QP_MSG_CASE(GetKeyCharacteristicsRequest, blob, "0A"),
      QP_BYTES_CASE(GetKeyCharacteristicsRequest, field_2, "12"),
      QP_BYTES_CASE(GetKeyCharacteristicsRequest, field_3, "1A"),
      QP_MSG_CASE(ImportKeyRequest, key_params, "0A"),
      QP_MSG_CASE(ImportKeyRequest, rsa_material, "12"),
      QP_MSG_CASE(ImportKeyRequest, ec_material, "1A"),
      QP_MSG_CASE(ImportKeyRequest, symmetric_material, "22"),
      QP_U64_CASE(ImportKeyRequest, field_5, "28"),
      QP_ENUM_CASE(ExportKeyRequest, field_1, "08"),
      QP_MSG_CASE(ExportKeyRequest, blob, "12"),
      QP_BYTES_CASE(ExportKeyRequest, field_3, "1A"),
      QP_BYTES_CASE(ExportKeyRequest, field_4, "22"),
      QP_MSG_CASE(UpgradeKeyRequest, blob, "0A"),
      QP_MSG_CASE(UpgradeKeyRequest, key_params, "12"),
      QP_MSG_CASE(DeleteKeyRequest, blob, "0A"),
      QP_U32_CASE(ImportWrappedKeyRequest, field_1, "08"),
      QP_MSG_CASE(ImportWrappedKeyRequest, key_params, "12"),
      QP_BYTES_CASE(ImportWrappedKeyRequest, field_3, "1A"),
      QP_BYTES_CASE(ImportWrappedKeyRequest, field_4, "22"),
      QP_BYTES_CASE(ImportWrappedKeyRequest, field_5, "2A"),
      QP_BYTES_CASE(ImportWrappedKeyRequest, field_6, "32"),
      QP_BYTES_CASE(ImportWrappedKeyRequest, field_7, "3A"),
      QP_MSG_CASE(ImportWrappedKeyRequest, blob, "42"),
      QP_BYTES_CASE(ImportWrappedKeyRequest, field_9, "4A"),
      QP_U64_CASE(ImportWrappedKeyRequest, field_10, "50"),
      QP_MSG_CASE(StartAttestKeyRequest, blob, "0A"),
      QP_MSG_CASE(StartAttestKeyRequest, field_2, "12"),
      QP_U32_CASE(StartAttestKeyRequest, field_3, "18"),
      QP_ENUM_CASE(StartAttestKeyRequest, field_4, "20"),
      QP_BYTES_CASE(StartAttestKeyRequest, field_5, "2A"),
      QP_BYTES_CASE(StartAttestKeyRequest, field_6, "32"),
      QP_BYTES_CASE(StartAttestKeyRequest, field_7, "3A"),
      QP_MSG_CASE(StartAttestKeyRequest, field_8, "42"),
      QP_MSG_CASE(ContinueAttestKeyRequest, op_handle, "0A"),
      QP_MSG_CASE(ContinueAttestKeyRequest, key_params, "1A"),
      QP_MSG_CASE(FinishAttestKeyRequest, op_handle, "0A"),
      QP_MSG_CASE(FinishAttestKeyRequest, blob, "12"),
      QP_MSG_CASE(FinishAttestKeyRequest, key_params, "1A"),
      QP_ENUM_CASE(BeginOperationRequest, field_1, "08"),
      QP_MSG_CASE(BeginOperationRequest, blob, "12"),
      QP_MSG_CASE(BeginOperationRequest, key_params, "1A"),
      QP_MSG_CASE(BeginOperationRequest, auth_token, "22"),
      QP_MSG_CASE(UpdateOperationRequest, op_handle, "0A"),
      QP_MSG_CASE(UpdateOperationRequest, key_params, "12"),
      QP_BYTES_CASE(UpdateOperationRequest, field_3, "1A"),
      QP_MSG_CASE(UpdateOperationRequest, auth_token, "22"),
      QP_MSG_CASE(UpdateOperationRequest, verification_token, "2A"),
      QP_MSG_CASE(FinishOperationRequest, op_handle, "0A"),
      QP_MSG_CASE(FinishOperationRequest, key_params, "12"),
      QP_BYTES_CASE(FinishOperationRequest, field_3, "1A"),
      QP_BYTES_CASE(FinishOperationRequest, field_4, "22"),
      QP_MSG_CASE(FinishOperationRequest, auth_token, "2A"),
      QP_MSG_CASE(FinishOperationRequest, verification_token, "32"),
      QP_MSG_CASE(AbortOperationRequest, op_handle, "0A"),
      QP_BOOL_CASE(DeviceLockedRequest, field_1, "08"),
      QP_MSG_CASE(DeviceLockedRequest, verification_token, "12"),
      QP_BYTES_CASE(ProvisionPresharedSecretRequest, preshared_secret, "0A"),
      QP_BOOL_CASE(ProvisionPresharedSecretRequest, field_2, "10"),
      QP_ENUM_CASE(ProvisionPresharedSecretResponse, error_code, "08"),
      QP_ENUM_CASE(ProvisionPresharedSecretResponse, field_2, "10"),
      QP_ENUM_CASE(ProvisionPresharedSecretResponse, field_3, "18"),
      QP_BYTES_CASE(ProvisionPresharedSecretResponse, field_4, "22"),
      QP_MSG_CASE(OmbrinStartChannelRequest, ombrin_key, "0A"),
      QP_MSG_CASE(OmbrinStoreSecretRequest, ombrin_key, "0A"),
      QP_MSG_CASE(OmbrinStoreSecretRequest, ombrin_secret, "12"),
      QP_MSG_CASE(OmbrinReleaseSecretRequest, ombrin_signature, "0A"),
      QP_BYTES_CASE(IdentityStartAttestKeyRequest, field_1, "0A"),
      QP_MSG_CASE(IdentityStartAttestKeyRequest, key_params, "12"),
      QP_U32_CASE(IdentityStartAttestKeyRequest, field_3, "18"),
      QP_ENUM_CASE(IdentityStartAttestKeyRequest, field_4, "20"),
      QP_BYTES_CASE(IdentityStartAttestKeyRequest, field_5, "2A"),
      QP_BYTES_CASE(IdentityStartAttestKeyRequest, field_6, "32"),
      QP_U64_CASE(IdentityStartAttestKeyRequest, field_7, "38"),
      QP_BOOL_CASE(IdentityStartAttestKeyRequest, field_8, "40"),
      QP_BYTES_CASE(IdentityStartAttestKeyRequest, field_9, "4A"),
      QP_MSG_CASE(IdentityFinishAttestKeyRequest, op_handle, "0A"),
      QP_BOOL_CASE(IdentityFinishAttestKeyRequest, field_2, "10"),
      QP_MSG_CASE(IdentityFinishAttestKeyRequest, blob, "1A"),
      QP_BOOL_CASE(GenerateYqpKeyRequest, field_1, "08"),
      QP_MSG_CASE(GenerateYqpKeyRequest, key_params, "12"),
      QP_MSG_CASE(GenerateYqpKeyRequest, blob, "1A"),
      QP_BOOL_CASE(GenerateYqpCsrRequest, field_1, "08"),
      QP_MSG_CASE(GenerateYqpCsrRequest, keys_to_sign, "12"),
      QP_BYTES_CASE(GenerateYqpCsrRequest, field_3, "1A"),
      QP_BYTES_CASE(GenerateYqpCsrRequest, field_4, "22"),
  });
}

// Several builders set fields out of order on purpose of the check: the bytes must follow the
// field numbers, not the calls. In the case with fields 2, 5 and 8 the setters run as 8, 5, 2 and
// the output is still 12 00, 2A 01 78, 42 00. A nested message that was merely touched through its
// mutable accessor counts as present and is written as its tag and length 00, so "present but
// empty" and "absent" stay distinct on the wire.
TEST(LockforgeSchema, InterfaceExamples) {
  // The same 32 bytes serve as input and as expected value in the two provisioning cases. In their
  // hex, 20 is the length 32 and 5A*32 stands for 32 repeated bytes.
  const std::string kak(32, '\x5A');
  // Varints carry seven bits per byte, lowest first, with the top bit set while more follow. 300
  // is 2 * 128 + 44, so it becomes AC 02. 0x80000000 has just bit 31 set, which lands in the fifth
  // byte as 08 after four bytes of 80. A negative enum is widened to 64 bits before it is written,
  // so -2 takes ten bytes: FE, eight times FF, then 01.
  RunEncodingCases({
      {"GenerateKeyRequest empty key_params, field 2 = 300",
       QP_BUILD(GenerateKeyRequest, m->mutable_key_params(); m->set_field_2(300)), "0A 00 10 AC 02",
       QP_CHECK_FIELD(GenerateKeyRequest, EXPECT_EQ(m.field_2(), 300u))},
      {"ImportKeyRequest rsa before ec",
       QP_BUILD(ImportKeyRequest, m->mutable_ec_material(); m->mutable_rsa_material()),
       "12 00 1A 00",
       QP_CHECK_FIELD(ImportKeyRequest, EXPECT_TRUE(m.has_rsa_material());
                                         EXPECT_TRUE(m.has_ec_material());
                                         EXPECT_FALSE(m.has_symmetric_material()))},
      {"StartAttestKeyRequest field 3 = 0x80000000",
       QP_BUILD(StartAttestKeyRequest, m->set_field_3(0x80000000u)), "18 80 80 80 80 08",
       QP_CHECK_FIELD(StartAttestKeyRequest, EXPECT_EQ(m.field_3(), 0x80000000u))},
      {"StartAttestKeyRequest field 4 = -2", QP_BUILD(StartAttestKeyRequest, m->set_field_4(-2)),
       "20 FE FF*8 01", QP_CHECK_FIELD(StartAttestKeyRequest, EXPECT_EQ(m.field_4(), -2))},
      {"StartAttestKeyRequest fields 2, 5, 8 in order",
       QP_BUILD(StartAttestKeyRequest,
                m->mutable_field_8(); m->set_field_5("x"); m->mutable_field_2()),
       "12 00 2A 01 78 42 00",
       QP_CHECK_FIELD(StartAttestKeyRequest, EXPECT_TRUE(m.has_field_2());
                                              EXPECT_TRUE(m.has_field_8()))},
      {"UpdateOperationRequest field 3",
       QP_BUILD(UpdateOperationRequest, m->set_field_3("\x01\x02\x03")), "1A 03 01 02 03",
       QP_CHECK_FIELD(UpdateOperationRequest, EXPECT_EQ(m.field_3(), "\x01\x02\x03"))},
      {"FinishOperationRequest field 3",
       QP_BUILD(FinishOperationRequest, m->set_field_3("\x01\x02\x03")), "1A 03 01 02 03",
       QP_CHECK_FIELD(FinishOperationRequest, EXPECT_EQ(m.field_3(), "\x01\x02\x03"))},
      {"BeginOperationRequest field 1 = 3", QP_BUILD(BeginOperationRequest, m->set_field_1(3)),
       "08 03", QP_CHECK_FIELD(BeginOperationRequest, EXPECT_EQ(m.field_1(), 3))},
      {"ProvisionPresharedSecretRequest with field 2",
       [kak] {
         // The lambda holds its own copy of kak, so it does not depend on the local variable when
         // the runner calls it.
         auto m = std::make_unique<ProvisionPresharedSecretRequest>();
         m->set_preshared_secret(kak);
         // A true bool adds the two bytes 10 01 after the secret. The next case leaves this field
         // alone and expects the same bytes without them.
         m->set_field_2(true);
         // The explicit conversion gives the lambda the return type of the common base; returning
         // m directly would make it return a pointer to the derived class.
         return std::unique_ptr<quilpack::MessageLite>(std::move(m));
       },
       "0A 20 5A*32 10 01",
       [kak](const quilpack::MessageLite& m) {
         EXPECT_EQ(As<ProvisionPresharedSecretRequest>(m).preshared_secret(), kak);
       }},
      {"ProvisionPresharedSecretRequest as provisioning sends it",
       [kak] {
         auto m = std::make_unique<ProvisionPresharedSecretRequest>();
         m->set_preshared_secret(kak);
         return std::unique_ptr<quilpack::MessageLite>(std::move(m));
       },
       "0A 20 5A*32",
       [](const quilpack::MessageLite& m) {
         // A bool that is not on the wire reads as false, so a receiver cannot tell an omitted
         // field 2 from one set to false.
         EXPECT_FALSE(As<ProvisionPresharedSecretRequest>(m).field_2());
       }},
      {"OmbrinStoreSecretRequest both empty",
       QP_BUILD(OmbrinStoreSecretRequest, m->mutable_ombrin_key(); m->mutable_ombrin_secret()),
       "0A 00 12 00", QP_CHECK_FIELD(OmbrinStoreSecretRequest, EXPECT_TRUE(m.has_ombrin_secret()))},
      {"OmbrinReleaseSecretRequest signature bytes",
       QP_BUILD(OmbrinReleaseSecretRequest, m->mutable_ombrin_signature()->set_field_1("\x01\x02\x03")),
       "0A 05 0A 03 01 02 03",
       QP_CHECK_FIELD(OmbrinReleaseSecretRequest,
                      EXPECT_EQ(m.ombrin_signature().field_1(), "\x01\x02\x03"))},
      {"IdentityStartAttestKeyRequest fields 3 and 8",
       QP_BUILD(IdentityStartAttestKeyRequest, m->set_field_3(300); m->set_field_8(true)),
       "18 AC 02 40 01",
       QP_CHECK_FIELD(IdentityStartAttestKeyRequest, EXPECT_EQ(m.field_3(), 300u))},
      {"GenerateYqpCsrRequest field 1 and empty keys_to_sign",
       QP_BUILD(GenerateYqpCsrRequest, m->set_field_1(true); m->mutable_keys_to_sign()),
       "08 01 12 00", QP_CHECK_FIELD(GenerateYqpCsrRequest, EXPECT_TRUE(m.has_keys_to_sign()))},
  });
}

// A row holds a name, a factory, the input, whether the parse succeeds, an optional check and the
// bytes expected when the object is written again. The last column often differs from the input,
// because defaults are dropped, varints are shortened and fields are put in order.
TEST(LockforgeSchema, InterfaceDecoding) {
  // The argument is a null pointer that carries a type and is not dereferenced. The lambda strips
  // the pointer from its type and returns a factory for that class, which lets the rows below name
  // a class inline.
  auto make = [](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    return [] { return std::unique_ptr<quilpack::MessageLite>(new T); };
  };
  // Returns a check that keeps want by value, since the parameter is gone once this outer lambda
  // has returned.
  auto error_code = [](int32_t want) {
    return [want](const quilpack::MessageLite& m) {
      EXPECT_EQ(As<ProvisionPresharedSecretResponse>(m).error_code(), want);
    };
  };
  // Shared by three rows. Each call makes a new object, which matters because parsing into a used
  // one would merge with its earlier content.
  auto reply = make(static_cast<ProvisionPresharedSecretResponse*>(nullptr));
  // An empty reply and 08 00 both read as error code 0, and neither writes anything back. FF*9 01
  // is the ten-byte form of 64 set bits, which an enum reads as -1 and writes in ten bytes again.
  // In the 11-byte case the tenth byte is 81, whose top bit asks for one more byte, and that
  // fails. A known field number with another wire type, such as 08 for the blob of
  // DeleteKeyRequest, is kept as an unknown field. Unknown fields are written after the known ones
  // wherever they stood in the input.
  RunDecodingCases({
      {"empty reply is success", reply, "", true, error_code(0), ""},
      {"08 00 is success", reply, "08 00", true, error_code(0), ""},
      {"error -1", reply, "08 FF*9 01", true, error_code(-1), "08 FF*9 01"},
      {"10-byte varint into a uint32 keeps the low bits", make(static_cast<StartAttestKeyRequest*>(nullptr)),
       "18 FF*9 01", true,
       [](const quilpack::MessageLite& m) {
         // The input has 64 set bits and the field keeps the low 32. Written back, that value
         // needs five bytes, FF FF FF FF 0F, instead of ten.
         EXPECT_EQ(As<StartAttestKeyRequest>(m).field_3(), 0xFFFFFFFFu);
       },
       "18 FF FF FF FF 0F"},
      {"11-byte varint fails", make(static_cast<StartAttestKeyRequest*>(nullptr)), "18 FF*9 81 01",
       false, nullptr, ""},
      {"DeviceLocked 08 02 reads true", make(static_cast<DeviceLockedRequest*>(nullptr)), "08 02", true,
       [](const quilpack::MessageLite& m) { EXPECT_TRUE(As<DeviceLockedRequest>(m).field_1()); },
       "08 01"},
      {"GenerateYqpKey 08 02 reads true", make(static_cast<GenerateYqpKeyRequest*>(nullptr)), "08 02",
       true, nullptr, "08 01"},
      {"DeleteKey blob sent as varint stays unknown", make(static_cast<DeleteKeyRequest*>(nullptr)),
       "08 01", true,
       [](const quilpack::MessageLite& m) { EXPECT_FALSE(As<DeleteKeyRequest>(m).has_blob()); },
       "08 01"},
      {"UpgradeKey unknown field 3 written after 1 and 2", make(static_cast<UpgradeKeyRequest*>(nullptr)),
       "18 07 12 00 0A 00", true, nullptr, "0A 00 12 00 18 07"},
      {"ContinueAttest field 2 kept after 1 and 3", make(static_cast<ContinueAttestKeyRequest*>(nullptr)),
       "12 01 41 1A 00 0A 00", true, nullptr, "0A 00 1A 00 12 01 41"},
      {"IdentityFinish unknown field 4 after 1 to 3",
       make(static_cast<IdentityFinishAttestKeyRequest*>(nullptr)), "20 01 1A 00 10 01 0A 00", true,
       nullptr, "0A 00 10 01 1A 00 20 01"},
  });
}

}  // namespace
}  // namespace pellix::app::lockforge
