/*
 * Answers calls to one simulated chip and keeps its keys and flags across runs. A call first takes
 * in changed profile values and is counted; then a forced status may end it, or the app id picks
 * app0, app1 or app2, and the reply is measured against the caller's limit. The constructor reads
 * the profile first and lets the kept JSON state override it. Code that changes a flag or key
 * calls save() itself, so the stored text follows the members.
 */
#include "chip.h"

#include <openssl/sha.h>

#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "codec.h"
#include "socsim/platform.h"

namespace socsim::qiv {
namespace {

constexpr char kStateKey[] = "qiv_chip";

std::string to_hex(std::span<const uint8_t> b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Exactly 64 characters are required, two per byte, which also keeps the reads at 2 * i inside the
// string.
std::optional<Key> key_from_hex(const nlohmann::json& j) {
  if (!j.is_string()) return std::nullopt;
  const std::string s = j.get<std::string>();
  if (s.size() != 64) return std::nullopt;
  Key k;
  for (size_t i = 0; i < 32; i++) {
    unsigned v;
    if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return std::nullopt;
    k[i] = static_cast<uint8_t>(v);
  }
  return k;
}

}  // namespace

// The seen_ copies hold this start's profile strings, not the flags load() may bring in. A kept
// debug_allowed of 1 under a profile value of 0 therefore stays 1 until the value itself is
// edited.
Chip::Chip(Platform& platform) : platform_(platform) {
  seen_production_ = platform_.value("qiv.production");
  seen_debug_ = platform_.value("qiv.debug_allowed");
  production_ = platform_.value_int("qiv.production", 0) != 0;
  debug_allowed_ = platform_.value_int("qiv.debug_allowed", 0) != 0;
  load();
}

void Chip::sync_values() {
  const std::string production = platform_.value("qiv.production");
  if (production != seen_production_) {
    seen_production_ = production;
    // A change to 0 is remembered in seen_production_ but not passed on, since production cannot
    // be taken back.
    if (platform_.value_int("qiv.production", 0) != 0) set_production(true);
  }
  const std::string debug = platform_.value("qiv.debug_allowed");
  if (debug != seen_debug_) {
    seen_debug_ = debug;
    set_debug_allowed(platform_.value_int("qiv.debug_allowed", 0) != 0);
  }
}

void Chip::load() {
  std::vector<uint8_t> kept;
  if (!platform_.load_state(kStateKey, &kept)) return;
  // With exceptions off, a failed parse gives a discarded value, which the is_object() test below
  // turns away.
  nlohmann::json j = nlohmann::json::parse(kept.begin(), kept.end(), nullptr, false);
  if (!j.is_object()) {
    platform_.log("qiv: unreadable chip state, starting from the profile");
    return;
  }
  // A flag missing from the kept state falls back to what the constructor read from the profile.
  production_ = j.value("production", production_);
  debug_allowed_ = j.value("debug_allowed", debug_allowed_);
  if (j.contains("psk")) psk_ = key_from_hex(j["psk"]);
  if (j.contains("preshared_secret")) preshared_secret_ = key_from_hex(j["preshared_secret"]);
}

void Chip::save() {
  nlohmann::json j = {{"production", production_}, {"debug_allowed", debug_allowed_}};
  // A key that is not set is left out, so load() leaves its optional empty.
  if (psk_) j["psk"] = to_hex(*psk_);
  if (preshared_secret_) j["preshared_secret"] = to_hex(*preshared_secret_);
  const std::string text = j.dump();
  if (!platform_.save_state(kStateKey, std::span<const uint8_t>(
                                            reinterpret_cast<const uint8_t*>(text.data()), text.size())))
    platform_.log("qiv: cannot keep the chip state");
}

bool Chip::set_production(bool on) {
  if (!on && production_) return false;
  if (on != production_) {
    production_ = on;
    save();
  }
  return true;
}

void Chip::set_debug_allowed(bool on) {
  if (on == debug_allowed_) return;
  debug_allowed_ = on;
  save();
}

// Shows 8 of the 32 digest bytes, 16 hex digits: enough to compare keys without printing them.
std::string Chip::fingerprint(const std::optional<Key>& key) {
  if (!key) return "none";
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(key->data(), key->size(), d);
  return "sha256:" + to_hex(std::span<const uint8_t>(d, 8));
}

std::string Chip::describe() {
  // Without this, a value changed since the last call would not show in the state text.
  sync_values();
  std::ostringstream s;
  s << "production=" << (production_ ? 1 : 0) << " debug=" << (debug_allowed_ ? 1 : 0)
    << " psk=" << fingerprint(psk_) << " preshared_secret=" << fingerprint(preshared_secret_)
    << " calls=" << calls_;
  return s.str();
}

ChipReply Chip::call(uint32_t app_id, uint32_t params, std::span<const uint8_t> request,
                     uint32_t max_reply) {
  sync_values();
  // Counted before any outcome is known, so forced statuses and unknown apps are included in
  // calls=N.
  calls_++;
  const std::string forced = platform_.fault("qiv.app_status");
  if (!forced.empty()) return {static_cast<uint32_t>(platform_.fault_int("qiv.app_status")), {}};
  ChipReply r;
  switch (app_id) {
    case 0:
      r = app0(params, request);
      break;
    case 1:
      r = app1(params, request);
      break;
    case 2:
      r = app2(params, request);
      break;
    default:
      return {kAppUnknownApp, {}};
  }
  // App 0 is left out because its replies are raw bytes rather than encoded fields.
  if (r.app_status == kAppOk && platform_.fault("qiv.malformed") == "encoding" && app_id != 0) {
    // A field whose length runs past the body.
    r.body = {0x22, 0x7F};
  }
  // Checked after the app has run: a first key sent with max_reply 31 is kept although its 32-byte
  // echo is refused here.
  if (r.body.size() > max_reply) return {kAppReplyTooLarge, {}};
  return r;
}

ChipReply Chip::app0(uint32_t params, std::span<const uint8_t> request) {
  if (params == 23) {
    if (request.size() != 32) return {kAppBadRequest, {}};
    if (!psk_) {
      Key k;
      std::copy(request.begin(), request.end(), k.begin());
      psk_ = k;
      save();
    }
    // The reply is a copy, so the echo faults below leave the kept key alone.
    ChipReply r{kAppOk, std::vector<uint8_t>(psk_->begin(), psk_->end())};
    if (platform_.fault_on("qiv.alter_echo")) r.body[0] ^= 0x80;
    if (!platform_.fault("qiv.echo_len").empty())
      r.body.resize(static_cast<size_t>(platform_.fault_int("qiv.echo_len")), 0);
    return r;
  }
  if (params == 19) {
    if (!request.empty()) return {kAppBadRequest, {}};
    return {kAppOk, {static_cast<uint8_t>(debug_allowed_ ? 1 : 0)}};
  }
  return {kAppUnknownMethod, {}};
}

ChipReply Chip::app1(uint32_t method, std::span<const uint8_t> request) {
  if (method != 0) return {kAppUnknownMethod, {}};
  std::vector<Field> fields;
  if (!decode_fields(request, &fields)) return {kAppBadRequest, {}};
  ChipReply r;
  // In production the body is 18 01 (3 << 3 = 0x18, then 1); otherwise the tests expect it empty.
  put_bool_field(&r.body, 3, production_);
  return r;
}

ChipReply Chip::app2(uint32_t method, std::span<const uint8_t> request) {
  if (method != 25) return {kAppUnknownMethod, {}};
  std::vector<Field> fields;
  if (!decode_fields(request, &fields)) return {kAppBadRequest, {}};
  int32_t error = 0;
  const std::string forced = platform_.fault("qiv.error_code");
  const Field* secret = find_field(fields, 1, 2);
  // The order decides which error wins: a forced code, then production, then length. A 16-byte
  // secret sent in production gets kErrInProduction.
  if (!forced.empty()) {
    error = static_cast<int32_t>(platform_.fault_int("qiv.error_code"));
  } else if (production_) {
    error = kErrInProduction;
  } else if (!secret || secret->bytes.size() != 32) {
    error = kErrBadLength;
  } else {
    Key k;
    std::copy(secret->bytes.begin(), secret->bytes.end(), k.begin());
    preshared_secret_ = k;
    save();
  }
  ChipReply r;
  put_enum_field(&r.body, 1, error);
  return r;
}

}  // namespace socsim::qiv
