#pragma once

// The discrete security chip behind the coprocessor's two chip ports: one per
// SoC, its state kept in the state directory (saved at every change, key
// "qiv_chip"), its first state taken from the profile.
//
// Apps and methods:
//   app 0, params 23  the coprocessor-chip pre-shared key: a 32-byte request;
//                     the first key received is kept, and every call is
//                     answered with the 32 bytes the chip holds.
//   app 0, params 19  secure-debug policy: an empty request, answered with one
//                     byte, 1 when the chip allows secure debug, else 0.
//   app 1, method 0   GetState: answered with GetStateResponse, field 3
//                     (production) set when the chip is in production.
//   app 2, method 25  ProvisionPresharedSecret: keeps a 32-byte field 1 while
//                     the chip is not in production; answers
//                     ProvisionPresharedSecretResponse with error_code
//                     (field 1) 0, kErrBadLength or kErrInProduction.
// Any other app or method, and a request the app cannot read, is answered
// with one of the app statuses below and an empty body.
//
// Production, once set, stays set. The profile values "qiv.production" and
// "qiv.debug_allowed" give the first state; a later change of either value
// (the control socket's "value") is applied to the chip at its next call or
// state query.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace socsim {
class Platform;
}

namespace socsim::qiv {

// App statuses of the chip (the call status of a reply).
enum : uint32_t {
  kAppOk = 0,
  kAppUnknownApp = 0x101,
  kAppUnknownMethod = 0x102,
  kAppBadRequest = 0x103,   // wrong length or not a valid message
  kAppReplyTooLarge = 0x104,  // the answer does not fit max_reply
};

// error_code values of the key-store app's provisioning reply.
enum : int32_t {
  kErrBadLength = 1,
  kErrInProduction = 2,
};

using Key = std::array<uint8_t, 32>;

struct ChipReply {
  uint32_t app_status = kAppOk;
  std::vector<uint8_t> body;
};

class Chip {
 public:
  // Loads the kept state, else starts from the profile values.
  explicit Chip(Platform& platform);

  // One call of an app. The app-level fault switches apply here:
  //   qiv.app_status  a forced app status (empty body, nothing changes)
  //   qiv.error_code  a forced error_code for app 2 method 25 (nothing kept)
  //   qiv.alter_echo  the key echo of app 0 params 23 has its first bit flipped
  //   qiv.echo_len    the key echo is this many bytes long (cut, or zero-filled)
  //   qiv.malformed=encoding  the answer body is not a valid message
  ChipReply call(uint32_t app_id, uint32_t params, std::span<const uint8_t> request,
                 uint32_t max_reply);

  bool production() const { return production_; }
  bool debug_allowed() const { return debug_allowed_; }
  // Production never goes back to false: false when asked to.
  bool set_production(bool on);
  void set_debug_allowed(bool on);

  // "production=0 debug=1 psk=none preshared_secret=sha256:0123456789abcdef
  // calls=N": keys only as a short digest.
  std::string describe();

  static std::string fingerprint(const std::optional<Key>& key);

 private:
  ChipReply app0(uint32_t params, std::span<const uint8_t> request);
  ChipReply app1(uint32_t method, std::span<const uint8_t> request);
  ChipReply app2(uint32_t method, std::span<const uint8_t> request);
  void load();
  void save();
  // Applies a changed "qiv.production" or "qiv.debug_allowed" value.
  void sync_values();

  Platform& platform_;
  bool production_ = false;
  bool debug_allowed_ = false;
  std::optional<Key> psk_;
  std::optional<Key> preshared_secret_;
  uint64_t calls_ = 0;
  std::string seen_production_, seen_debug_;
};

}  // namespace socsim::qiv
