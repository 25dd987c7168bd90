// SSS key manager: derives keys from the per-device root secret and the
// derivation data, and loads them into the hash or AES engine without
// exposing them on the bus.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "sss.h"

namespace socsim::sss {
namespace {

constexpr uint32_t KM_CMD = 0x2000, KM_STATUS = 0x2004, KM_2008 = 0x2008, KM_KEY_DATA = 0x2080,
                   KM_DERIV_DATA = 0x2100, KM_DERIV_LEN = 0x2140, KM_DEST_CFG = 0x2200,
                   KM_2800 = 0x2800;
constexpr uint32_t kDone = 1u << 0, kImportFailed = 1u << 3, kAesLoaded = 1u << 5,
                   kDone2 = 1u << 8, kHashLoaded = 1u << 15;
constexpr uint32_t kW1c = kDone | kImportFailed | kDone2;

}  // namespace

std::vector<Reg> KeyManager::regs() {
  return {
      {KM_CMD, "KM_CMD", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) {
         d_.set_reg(KM_CMD, 0);
         cmd(v);
       }},
      {KM_STATUS, "KM_STATUS", 0, ~kW1c, kW1c, 1,
       d_.faulty("KM_STATUS",
                 [this](uint32_t s) {
                   return (s & kW1c) | (d_.aes().km_key_loaded() ? kAesLoaded : 0) |
                          (d_.hash().km_key_loaded() ? kHashLoaded : 0);
                 })},
      {KM_2008, "KM_2008"},
      {KM_KEY_DATA, "KM_KEY_DATA", 0, 0, 0, 16},
      {KM_DERIV_DATA, "KM_DERIV_DATA", 0, 0, 0, 15},
      {KM_DERIV_LEN, "KM_DERIV_LEN"},
      {KM_DEST_CFG, "KM_DEST_CFG"},
      {KM_2800, "KM_2800"},
  };
}

void KeyManager::reset() {
  hash_key_.clear();
  aes_key_.clear();
}

const std::vector<uint8_t>& KeyManager::root_secret() {
  std::string hex = d_.platform().value("sss.root_secret");
  if (!hex.empty()) {
    root_ = from_hex(hex);
    return root_;
  }
  if (!root_.empty()) return root_;
  auto path = d_.platform().state_dir() / "sss_root_secret";
  std::ifstream in(path);
  std::string stored;
  if (in >> stored && stored.size() == 64) {
    root_ = from_hex(stored);
  } else {
    root_.resize(32);
    RAND_bytes(root_.data(), 32);
    std::ofstream(path) << to_hex(root_.data(), root_.size()) << "\n";
  }
  return root_;
}

// key = HMAC(root secret, label || 0 || derivation data), SHA-512 for the
// hash engine's 64-byte keys and SHA-256 for the AES engine's 32-byte keys.
bool KeyManager::derive(const char* label, size_t out_len, std::vector<uint8_t>* out) {
  out->clear();
  if (d_.reg(KM_2800) != 1 || d_.reg(KM_DEST_CFG) != 0x48 || d_.reg(KM_2008) != 1) {
    d_.error("key derivation without its set-up", KM_CMD);
    return false;
  }
  uint32_t len = d_.reg(KM_DERIV_LEN);
  if (len < 5 || len > 60) {
    d_.error("bad KM_DERIV_LEN", KM_DERIV_LEN);
    return false;
  }
  std::vector<uint8_t> msg(label, label + strlen(label) + 1);
  uint8_t data[60];
  for (uint32_t i = 0; i < 15; i++) put_le32(data + 4 * i, d_.reg(KM_DERIV_DATA + 4 * i));
  msg.insert(msg.end(), data, data + len);
  const auto& root = root_secret();
  out->resize(out_len);
  unsigned int n = 0;
  HMAC(out_len == 64 ? EVP_sha512() : EVP_sha256(), root.data(), (int)root.size(), msg.data(),
       msg.size(), out->data(), &n);
  ++derivations_;
  return true;
}

void KeyManager::cmd(uint32_t v) {
  auto& p = d_.platform();
  uint32_t done = kDone;
  switch (v) {
    case 0x10001800:
      derive("hash", 64, &hash_key_);
      break;
    case 0x10000400:
      if (!hash_key_.empty() && !p.fault_on("sss.km.hash_load_fail")) d_.hash().load_km_key(hash_key_);
      break;
    case 0x10001000:
      d_.hash().clear_key();
      break;
    case 0x00001810:
      derive("aes", 32, &aes_key_);
      break;
    case 0x00004400:
      if (aes_key_.empty())
        d_.error("AES key load without a derived key", KM_CMD);
      else
        d_.aes().load_km_key(aes_key_);
      if (p.fault_on("sss.km.done2")) done = kDone2;
      break;
    case 0x00001000:
      d_.aes().release_km_key();
      break;
    case 0x00010000:
      d_.aes().release_km_key();
      done = 0;
      break;
    case 0x00000c10:
      done = kImportFailed;
      break;
    default:
      d_.error("unsupported KM_CMD", KM_CMD);
      return;
  }
  if (done) d_.or_reg(KM_STATUS, done);
  p.pulse_irq(d_.cpu(), "km_irq");
}

std::string KeyManager::state() const {
  char b[64];
  snprintf(b, sizeof b, "km: derivations=%llu\n", (unsigned long long)derivations_);
  return b;
}

}  // namespace socsim::sss
