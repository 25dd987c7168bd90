// SSS key manager: derives keys from the per-device root secret and the
// derivation data, and loads them into the hash or AES engine without
// exposing them on the bus.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "sss.h"

namespace socsim::sss {
namespace {

// Runs key-management commands written to KM_CMD, with one command set for the main processor and
// another for the other instance. Keys are derived by HMAC from root_secret() and register data,
// kept in members, and handed to an engine by a separate load command, so derivation must come
// first. On the main processor the chain is root key, then black-key import, then red-key load. An
// accepted command sets its status bits, if it has any, and then pulses km_irq.
constexpr uint32_t KM_CMD = 0x2000, KM_STATUS = 0x2004, KM_2008 = 0x2008, KM_KEY_DATA = 0x2080,
                   KM_DERIV_DATA = 0x2100, KM_DERIV_LEN = 0x2140, KM_DEST_CFG = 0x2200,
                   KM_2800 = 0x2800;
constexpr uint32_t kDone = 1u << 0, kLoadFailed = 1u << 1, kImportFailed = 1u << 3,
                   kAesLoaded = 1u << 5, kDone2 = 1u << 8, kHashLoaded = 1u << 15;
constexpr uint32_t kDeriveFailed = 0x600;  // bits 9 and 10
// The two loaded bits are left out because they are read live from the engines.
constexpr uint32_t kW1c = kDone | kLoadFailed | kImportFailed | kDone2 | kDeriveFailed;
// The main processor's registers and commands.
constexpr uint32_t KM_KEY_CFG = KM_DEST_CFG, KM_CTRL = KM_2800, KM_DERIVE_IN = KM_DERIV_DATA,
                   KM_DERIVE_LEN = KM_DERIV_LEN;
constexpr uint32_t kCmdDestroy = 0x1000, kCmdLoadUser = 0x1410, kCmdDeriveRoot = 0x1810,
                   kCmdImportBlack = 0x2c10, kCmdLoadRed = 0x0410;

std::vector<uint8_t> hmac256(const std::vector<uint8_t>& key, const uint8_t* msg, size_t len) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), (int)key.size(), msg, len, out.data(), &n);
  return out;
}

}  // namespace

std::vector<uint8_t> km_hmac(const std::vector<uint8_t>& key, const char* label,
                             const uint8_t* data, size_t len) {
  // The label's terminating zero is included as a separator, so label "a" with data "b" cannot
  // give the same message as label "ab".
  std::vector<uint8_t> msg(label, label + strlen(label) + 1);
  if (len) msg.insert(msg.end(), data, data + len);
  auto out = hmac256(key, msg.data(), msg.size());
  // The data may itself be key material, as in the user-key load, so the copy is wiped.
  OPENSSL_cleanse(msg.data(), msg.size());
  return out;
}

std::vector<uint8_t> km_root_key(const std::vector<uint8_t>& root_secret,
                                 const uint8_t derive_in[60]) {
  return km_hmac(root_secret, "root key", derive_in, 60);
}

// The result is 48 bytes: a 16-byte tag over the plain key, then the key XORed with a 32-byte pad
// derived from that tag. There is no random input, so the same root key and key give the same
// black key.
std::vector<uint8_t> make_black_key(const std::vector<uint8_t>& root_key, const uint8_t key[32]) {
  auto mac_key = km_hmac(root_key, "black key mac", nullptr, 0);
  auto enc_key = km_hmac(root_key, "black key enc", nullptr, 0);
  auto tag = hmac256(mac_key, key, 32);
  tag.resize(16);
  // The pad depends on the shortened tag, because those 16 bytes are all that open_black_key() has
  // to rebuild it from.
  auto pad = hmac256(enc_key, tag.data(), 16);
  std::vector<uint8_t> black(tag);
  for (int i = 0; i < 32; i++) black.push_back(key[i] ^ pad[i]);
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(mac_key.data(), 32);
  OPENSSL_cleanse(enc_key.data(), 32);
  return black;
}

// Reverses make_black_key(): the stored tag gives the pad, the pad gives the key, and the tag
// recomputed from that key must match. On a mismatch `key` is left empty, which callers can take
// as "no key".
bool open_black_key(const std::vector<uint8_t>& root_key, const uint8_t black[48],
                    std::vector<uint8_t>* key) {
  auto enc_key = km_hmac(root_key, "black key enc", nullptr, 0);
  auto pad = hmac256(enc_key, black, 16);
  key->resize(32);
  for (int i = 0; i < 32; i++) (*key)[i] = black[16 + i] ^ pad[i];
  auto mac_key = km_hmac(root_key, "black key mac", nullptr, 0);
  auto tag = hmac256(mac_key, key->data(), 32);
  // Compared in constant time, so the duration does not show how many tag bytes matched.
  bool ok = CRYPTO_memcmp(tag.data(), black, 16) == 0;
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(enc_key.data(), 32);
  OPENSSL_cleanse(mac_key.data(), 32);
  if (!ok) {
    OPENSSL_cleanse(key->data(), key->size());
    key->clear();
  }
  return ok;
}

namespace {

}  // namespace

std::vector<Reg> KeyManager::regs() {
  return {
      {KM_CMD, "KM_CMD", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) {
         // The command word is not kept, so the register reads back zero.
         d_.set_reg(KM_CMD, 0);
         cmd(v);
       }},
      {KM_STATUS, "KM_STATUS", 0, ~kW1c, kW1c, 1,
       d_.faulty("KM_STATUS",
                 [this](uint32_t s) {
                   // Asking the engines on each read makes the loaded bits drop as soon as a key
                   // is released or overwritten from the bus.
                   return (s & kW1c) | (d_.aes().km_key_loaded() ? kAesLoaded : 0) |
                          (d_.hash().km_key_loaded() ? kHashLoaded : 0);
                 })},
      {KM_2008, "KM_2008"},
      // Key words are held inside the key manager and read as zero (so the
      // device state shows no key material).
      {KM_KEY_DATA, "KM_KEY_DATA", 0, 0, 0, 16, [](uint32_t, uint32_t) { return 0u; },
       [this](uint32_t off, uint32_t v, uint32_t) {
         d_.set_reg(off, 0);
         key_data_[(off - KM_KEY_DATA) / 4] = v;
       }},
      {KM_DERIV_DATA, "KM_DERIV_DATA", 0, 0, 0, 15},
      {KM_DERIV_LEN, "KM_DERIV_LEN"},
      {KM_DEST_CFG, "KM_DEST_CFG"},
      {KM_2800, "KM_2800"},
  };
}

// Drops the derived and imported keys but leaves root_, so the same derivations give the same keys
// after a reset.
void KeyManager::reset() {
  OPENSSL_cleanse(key_data_, sizeof key_data_);
  hash_key_.clear();
  aes_key_.clear();
  root_key_.clear();
  red_key_.clear();
}

// KM_DERIVE_IN as bytes (little-endian words).
std::vector<uint8_t> KeyManager::derive_input() const {
  std::vector<uint8_t> in(60);
  for (uint32_t i = 0; i < 15; i++) put_le32(&in[4 * i], d_.reg(KM_DERIVE_IN + 4 * i));
  return in;
}

// Produces a black key that this device's import command will accept. It returns false with a
// message in `err` when the instance, the key size or the source memory does not fit.
bool KeyManager::wrap(const std::vector<uint8_t>& key, std::vector<uint8_t>* black,
                      std::string* err) {
  if (!d_.main_cpu()) {
    *err = "black keys belong to the main processor's instance";
    return false;
  }
  if (key.size() != 32) {
    *err = "a black key wraps a 32-byte key";
    return false;
  }
  // The driver's derivation input: the words at offsets 4 and 8 of the
  // root-key source, then zeros.
  std::string source = d_.config().param("rk_source", "sss_rk_src");
  auto mem = d_.platform().memory(source);
  // Eight bytes are read from offset 4, hence the minimum of 12.
  if (mem.size() < 12) {
    *err = "no root-key source memory " + source;
    return false;
  }
  uint8_t in[60] = {};
  // The other 52 bytes stay zero. The driver's KM_DERIVE_IN must hold the same 60 bytes, or the
  // root keys differ and the import is refused.
  memcpy(in, mem.data() + 4, 8);
  auto root_key = km_root_key(root_secret(), in);
  *black = make_black_key(root_key, key.data());
  OPENSSL_cleanse(root_key.data(), root_key.size());
  return true;
}

const std::vector<uint8_t>& KeyManager::root_secret() {
  // The configured value is looked up on each call and wins over the cached and the stored secret.
  // The returned reference is to root_, which a later call may overwrite.
  std::string hex = d_.platform().value("sss.root_secret");
  if (!hex.empty()) {
    root_ = from_hex(hex);
    return root_;
  }
  if (!root_.empty()) return root_;
  auto path = d_.platform().state_dir() / "sss_root_secret";
  std::ifstream in(path);
  std::string stored;
  // 64 hex digits make 32 bytes. With a missing file or another length a new secret is created,
  // after which black keys made under an earlier one no longer open.
  if (in >> stored && stored.size() == 64) {
    root_ = from_hex(stored);
  } else {
    root_.resize(32);
    RAND_bytes(root_.data(), 32);
    // Saved so that later runs with the same state directory derive the same keys.
    std::ofstream(path) << to_hex(root_.data(), root_.size()) << "\n";
  }
  return root_;
}

// key = HMAC(root secret, label || 0 || derivation data), SHA-512 for the
// hash engine's 64-byte keys and SHA-256 for the AES engine's 32-byte keys.
bool KeyManager::derive(const char* label, size_t out_len, std::vector<uint8_t>* out) {
  // Emptied first, so a refused derivation leaves no old key for the load commands to use.
  out->clear();
  if (d_.reg(KM_2800) != 1 || d_.reg(KM_DEST_CFG) != 0x48 || d_.reg(KM_2008) != 1) {
    d_.error("key derivation without its set-up", KM_CMD);
    return false;
  }
  uint32_t len = d_.reg(KM_DERIV_LEN);
  // The upper bound is the 15 data registers of 4 bytes each.
  if (len < 5 || len > 60) {
    d_.error("bad KM_DERIV_LEN", KM_DERIV_LEN);
    return false;
  }
  std::vector<uint8_t> msg(label, label + strlen(label) + 1);
  uint8_t data[60];
  for (uint32_t i = 0; i < 15; i++) put_le32(data + 4 * i, d_.reg(KM_DERIV_DATA + 4 * i));
  // All 60 bytes are read, but just the first `len` enter the HMAC.
  msg.insert(msg.end(), data, data + len);
  const auto& root = root_secret();
  out->resize(out_len);
  unsigned int n = 0;
  // out_len must be 64 or 32, since the digest is written at its full size.
  HMAC(out_len == 64 ? EVP_sha512() : EVP_sha256(), root.data(), (int)root.size(), msg.data(),
       msg.size(), out->data(), &n);
  ++derivations_;
  return true;
}

// The main processor's commands: user-key load, root-key derivation,
// black-key import, red-key load and destruction.
bool KeyManager::main_cmd(uint32_t v) {
  auto& p = d_.platform();
  auto error_fault = [&](const char* what) { return p.fault_int(d_.fault_name(what)); };
  uint32_t status = kDone;
  switch (v) {
    case kCmdDestroy:
      // The fault leaves the keys in place while the status still says done; the driver can notice
      // by the AES-loaded bit that stays set.
      if (!error_fault("km.error.destroy")) {
        d_.aes().release_km_key();
        if (red_key_.size()) OPENSSL_cleanse(red_key_.data(), red_key_.size());
        red_key_.clear();
      }
      break;
    case kCmdLoadUser: {
      // Under mask 0x68 this load needs 0x40 and the root-key derivation 0x48, so bit 3 tells the
      // two set-ups apart.
      if (!(d_.reg(KM_CTRL) & 1) || (d_.reg(KM_KEY_CFG) & 0x68) != 0x40) {
        d_.error("user-key load without its set-up (KM_CTRL bit 0, KM_KEY_CFG 0x40)", KM_CMD);
        break;
      }
      if (error_fault("km.error.user_load")) break;
      uint8_t user[32];
      // The user key comes from the upper eight key words, 0x20a0 to 0x20bc. The AES engine
      // receives a key derived from it, not the user key itself.
      for (uint32_t i = 0; i < 8; i++) put_le32(user + 4 * i, key_data_[8 + i]);
      auto key = km_hmac(root_secret(), "user key", user, sizeof user);
      d_.aes().load_km_key(key);
      OPENSSL_cleanse(user, sizeof user);
      OPENSSL_cleanse(key.data(), key.size());
      break;
    }
    case kCmdDeriveRoot: {
      // Cleared before the checks, so after a failed derivation an import is refused instead of
      // using the previous root key.
      root_key_.clear();
      if (!(d_.reg(KM_CTRL) & 1) || (d_.reg(KM_KEY_CFG) & 0x68) != 0x48 ||
          d_.reg(KM_DERIVE_LEN) != 60) {
        d_.error("root-key derivation without its set-up (KM_KEY_CFG 0x48, KM_DERIVE_LEN 60)",
                 KM_CMD);
        status = 0x200;
        break;
      }
      // Just bits 9 and 10 of the fault value count: 0x400 fails with that status, while 1 masks
      // to zero and the derivation proceeds.
      if (uint32_t bits = (uint32_t)error_fault("km.error.derive") & kDeriveFailed) {
        status = bits;
        break;
      }
      auto in = derive_input();
      root_key_ = km_root_key(root_secret(), in.data());
      ++derivations_;
      break;
    }
    case kCmdImportBlack: {
      // The previous red key goes before the import is tried, so a refused import leaves nothing
      // to load.
      if (red_key_.size()) OPENSSL_cleanse(red_key_.data(), red_key_.size());
      red_key_.clear();
      ++imports_;
      uint8_t black[48];
      for (uint32_t i = 0; i < 12; i++) {
        uint32_t w = key_data_[i];
        // These words are taken high byte first, unlike the user key: 0x11223344 becomes 11 22 33
        // 44.
        for (int b = 0; b < 4; b++) black[4 * i + b] = (uint8_t)(w >> (24 - 8 * b));
      }
      // The order matters: without a root key the import is refused before open_black_key() is
      // reached.
      if (root_key_.empty() || error_fault("km.error.import") ||
          !open_black_key(root_key_, black, &red_key_)) {
        ++import_refusals_;
        status = kImportFailed;
      }
      break;
    }
    case kCmdLoadRed: {
      int64_t f = error_fault("km.error.red_load");
      // Fault value 1 reports a failed load. Value 2 skips the load but still reports done,
      // leaving the engine's key as it was.
      if (red_key_.empty() || f == 1)
        status = kLoadFailed;
      else if (f != 2)
        d_.aes().load_km_key(red_key_);
      break;
    }
    default:
      return false;
  }
  // The status is set before the interrupt, so a handler finds the result already in KM_STATUS.
  d_.or_reg(KM_STATUS, status);
  p.pulse_irq(d_.cpu(), "km_irq");
  return true;
}

void KeyManager::cmd(uint32_t v) {
  auto& p = d_.platform();
  if (d_.main_cpu()) {
    if (!main_cmd(v)) d_.error("unsupported KM_CMD", KM_CMD);
    return;
  }
  uint32_t done = kDone;
  switch (v) {
    case 0x10001800:
      derive("hash", 64, &hash_key_);
      break;
    case 0x10000400:
      // With no derived key, or under the fault, the hash engine's key is left alone and the
      // command still ends as done; the hash-loaded bit tells whether a key is in place.
      if (!hash_key_.empty() && !p.fault_on(d_.fault_name("km.hash_load_fail"))) d_.hash().load_km_key(hash_key_);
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
      // The fault moves completion from bit 0 to bit 8; the key has been loaded either way.
      if (p.fault_on(d_.fault_name("km.done2"))) done = kDone2;
      break;
    case 0x00001000:
      d_.aes().release_km_key();
      break;
    case 0x00010000:
      d_.aes().release_km_key();
      // This release signals by interrupt alone and sets no completion bit.
      done = 0;
      break;
    case 0x00000c10:
      done = kImportFailed;
      break;
    default:
      d_.error("unsupported KM_CMD", KM_CMD);
      // An unknown command gives neither a status bit nor an interrupt.
      return;
  }
  if (done) d_.or_reg(KM_STATUS, done);
  p.pulse_irq(d_.cpu(), "km_irq");
}

// Shows counters and whether keys are present, without key bytes.
std::string KeyManager::state() const {
  char b[160];
  if (d_.main_cpu())
    snprintf(b, sizeof b, "km: derivations=%llu imports=%llu refused=%llu root_key=%d red_key=%d\n",
             (unsigned long long)derivations_, (unsigned long long)imports_,
             (unsigned long long)import_refusals_, !root_key_.empty(), !red_key_.empty());
  else
    snprintf(b, sizeof b, "km: derivations=%llu\n", (unsigned long long)derivations_);
  return b;
}

}  // namespace socsim::sss
