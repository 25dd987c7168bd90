// Fuzz target of the message layer. The first input byte picks one of the 45
// classes, the rest is parsed into it. Whatever parses must serialise, parse
// again and serialise to the same bytes; a merge into a new object and a
// clear must agree with it. Any mismatch aborts, like a crash.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "pellix/app/lockforge/lockforge.pb.h"
#include "pellix/app/lockforge/lockforge_types.pb.h"
#include "pellix/app/ovb/ovb.pb.h"

namespace {

using quilpack::MessageLite;
namespace lf = pellix::app::lockforge;
namespace ovb = pellix::app::ovb;

// Turns one input into a class choice and a payload, then runs a chain of checks over three
// objects of that class. The table entries serve as factories: NewInstance on the chosen one makes
// first, second and merged. Serialize is the shared step, and the string it returns for first is
// the reference that second and merged must reproduce. The order matters: first is the source of
// the merge, so it is cleared last.
const MessageLite* const kClasses[] = {
    &ovb::GetStateRequest::default_instance(),
    &ovb::GetStateResponse::default_instance(),
    &ovb::CarrierUnlock::default_instance(),
    &ovb::CarrierUnlockRequest::default_instance(),
    &ovb::CarrierLockTestRequest::default_instance(),
    &ovb::ResetToken::default_instance(),
    &ovb::ResetRequest::default_instance(),
    &lf::KeyParameter::default_instance(),
    &lf::KeyParameters::default_instance(),
    &lf::KeyBlob::default_instance(),
    &lf::OperationHandle::default_instance(),
    &lf::HardwareAuthToken::default_instance(),
    &lf::VerificationToken::default_instance(),
    &lf::RSAKey::default_instance(),
    &lf::ECKey::default_instance(),
    &lf::SymmetricKey::default_instance(),
    &lf::OmbrinKey::default_instance(),
    &lf::OmbrinSignature::default_instance(),
    &lf::OmbrinSecret::default_instance(),
    &lf::MacedKey::default_instance(),
    &lf::KeysToSign::default_instance(),
    &lf::GenerateKeyRequest::default_instance(),
    &lf::GetKeyCharacteristicsRequest::default_instance(),
    &lf::ImportKeyRequest::default_instance(),
    &lf::ExportKeyRequest::default_instance(),
    &lf::UpgradeKeyRequest::default_instance(),
    &lf::DeleteKeyRequest::default_instance(),
    &lf::ImportWrappedKeyRequest::default_instance(),
    &lf::StartAttestKeyRequest::default_instance(),
    &lf::ContinueAttestKeyRequest::default_instance(),
    &lf::FinishAttestKeyRequest::default_instance(),
    &lf::BeginOperationRequest::default_instance(),
    &lf::UpdateOperationRequest::default_instance(),
    &lf::FinishOperationRequest::default_instance(),
    &lf::AbortOperationRequest::default_instance(),
    &lf::DeviceLockedRequest::default_instance(),
    &lf::ProvisionPresharedSecretRequest::default_instance(),
    &lf::ProvisionPresharedSecretResponse::default_instance(),
    &lf::OmbrinStartChannelRequest::default_instance(),
    &lf::OmbrinStoreSecretRequest::default_instance(),
    &lf::OmbrinReleaseSecretRequest::default_instance(),
    &lf::IdentityStartAttestKeyRequest::default_instance(),
    &lf::IdentityFinishAttestKeyRequest::default_instance(),
    &lf::GenerateYqpKeyRequest::default_instance(),
    &lf::GenerateYqpCsrRequest::default_instance(),
};
constexpr size_t kNumClasses = sizeof(kClasses) / sizeof(kClasses[0]);
// A class is chosen by its position in the table, so inserting or reordering entries changes which
// class an existing input selects. With 45 entries, byte 45 selects entry 0 again; bytes 0 to 255
// reach the first 31 entries six times and the others five times.
static_assert(kNumClasses == 45);

// Works in builds with NDEBUG too, where assert would vanish. The text goes to stderr before the
// abort so the log names the check that failed.
void Require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "quilpack fuzz: %s\n", what);
    abort();
  }
}

std::string Serialize(const MessageLite& m) {
  uint64_t size = m.ComputeSize();
  // The array size is passed as int32_t, so the bound must hold before the casts below.
  Require(size <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()), "size");
  std::string out(size, '\0');
  Require(quilpack::SerializeMessage(m, out.data(), static_cast<int32_t>(size)), "serialise");
  // An empty message has no shorter array to try. The short attempt reuses the finished buffer, so
  // bytes written before it fails could alter the returned string and show up in the later
  // comparisons.
  if (size > 0) {
    Require(!quilpack::SerializeMessage(m, out.data(), static_cast<int32_t>(size) - 1),
            "serialise into a short array");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Testing for 0 first keeps size - 1 from wrapping around. The upper bound keeps the payload
  // length within int32_t.
  if (size == 0 || size - 1 > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  const MessageLite* proto = kClasses[data[0] % kNumClasses];
  std::unique_ptr<MessageLite> first(proto->NewInstance(nullptr));
  // A rejected payload is an ordinary outcome, not a finding, so the run just ends.
  if (!quilpack::ParseMessage(data + 1, static_cast<int32_t>(size - 1), first.get(),
                              quilpack::kParsePartial)) {
    return 0;
  }
  // The reference is this output and not the input, which may hold the same content in other
  // bytes. A bool sent as 05, for example, is written back as 01.
  const std::string once = Serialize(*first);

  std::unique_ptr<MessageLite> second(proto->NewInstance(nullptr));
  Require(quilpack::ParseMessage(once.data(), static_cast<int32_t>(once.size()), second.get(), 0),
          "re-parse of the serialised message");
  Require(Serialize(*second) == once, "round trip changed the bytes");

  // A new object holds defaults, so the merge rule that keeps the target's value where the source
  // has zero or empty cannot hide a difference here.
  std::unique_ptr<MessageLite> merged(proto->NewInstance(nullptr));
  merged->MergeFromMessage(*first);
  Require(Serialize(*merged) == once, "merge into a new object changed the bytes");

  first->Clear();
  Require(first->ComputeSize() == 0, "clear left content");
  return 0;
}
