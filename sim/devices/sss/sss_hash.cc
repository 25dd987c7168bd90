// SSS hash engine: SHA-256/384/512 and HMAC-SHA-256/512 over a message fed
// by the CPU through the FIFO window or delivered by the feeder's DMA.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>

#include "sss.h"

namespace socsim::sss {
namespace {

// Collects a message and computes its digest or HMAC in one go at the end. A mode written to
// HASH_CTRL latches source and length, so those registers and HASH_CFG must be set beforehand. The
// bytes then arrive word by word through fifo() or as a whole through dma_data(), and both routes
// end in finish(), which publishes the result and sets the digest-ready bit. Bus writes and the
// key manager fill the same key_ buffer.
constexpr uint32_t HASH_CTRL = 0x1000, HASH_SRC = 0x1008, HASH_CFG = 0x100c,
                   HASH_STATUS = 0x1010, HASH_MSG_LEN_LO = 0x1020, HASH_MSG_LEN_HI = 0x1024,
                   HASH_FIFO_IN = 0x1040, HASH_HMAC_KEY = 0x1100, HASH_RESULT = 0x11c0;
constexpr uint32_t kFifoReady = 1u << 0, kDigestReady = 1u << 6, kKeyCleared = 1u << 12,
                   kKeyClearReady = 1u << 13;
// Only these bits are stored; the two ready bits are worked out in derived().
constexpr uint32_t kW1c = kDigestReady | kKeyCleared;

bool sha256_family(uint32_t mode) { return mode == 0x14 || mode == 0x15; }

}  // namespace

std::vector<Reg> HashEngine::regs() {
  return {
      {HASH_CTRL, "HASH_CTRL", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) { ctrl(v); }},
      {HASH_SRC, "HASH_SRC"},
      {HASH_CFG, "HASH_CFG"},
      {HASH_STATUS, "HASH_STATUS", 0, ~kW1c, kW1c, 1,
       d_.faulty("HASH_STATUS", [this](uint32_t s) { return derived(s); })},
      {HASH_MSG_LEN_LO, "HASH_MSG_LEN_LO"},
      {HASH_MSG_LEN_HI, "HASH_MSG_LEN_HI"},
      {0x1030, "HASH_1030"},
      {0x1034, "HASH_1034"},
      {HASH_FIFO_IN, "HASH_FIFO_IN", 0, 0, 0, 32, [](uint32_t, uint32_t) { return 0u; },
       [this](uint32_t off, uint32_t v, uint32_t) {
         d_.set_reg(off, 0);
         fifo(off, v);
       }},
      // Key words are held inside the engine and read as zero.
      {HASH_HMAC_KEY, "HASH_HMAC_KEY", 0, 0, 0, 32, [](uint32_t, uint32_t) { return 0u; },
       [this](uint32_t off, uint32_t v, uint32_t) {
         d_.set_reg(off, 0);
         put_le32(key_ + (off - HASH_HMAC_KEY), v);
         // From here on the key no longer counts as the key manager's, so KM_STATUS stops showing
         // it as loaded.
         km_key_ = false;
       }},
      // The digest words are published: a driver reads them in place.
      {HASH_RESULT, "HASH_RESULT", 0, 0xffffffffu, 0, 16, nullptr, nullptr, kRegPolled},
  };
}

void HashEngine::reset() {
  active_ = false;
  msg_.clear();
  memset(key_, 0, sizeof key_);
  km_key_ = false;
}

uint32_t HashEngine::derived(uint32_t stored) const {
  uint32_t v = stored & kW1c;
  // Shown only for a FIFO operation that still lacks bytes; a DMA operation never reports it.
  if (active_ && src_ == 0 && msg_.size() < len_) v |= kFifoReady;
  if (!active_) v |= kKeyClearReady;
  return v;
}

void HashEngine::ctrl(uint32_t v) {
  // The key-clear command is handled before the mode check and starts no operation.
  if (v == 0x1000) {
    clear_key();
    d_.or_reg(HASH_STATUS, kKeyCleared);
    return;
  }
  if (v != 0x14 && v != 0x15 && v != 0x18 && v != 0x1a && v != 0x1b)
    return d_.error("unknown HASH_CTRL mode", HASH_CTRL);
  if (d_.reg(HASH_CFG) != 0x0f) d_.error("HASH_CFG not configured", HASH_CFG);
  if (d_.reg(HASH_MSG_LEN_HI) != 0) d_.error("HASH_MSG_LEN_HI not zero", HASH_MSG_LEN_HI);
  active_ = true;
  mode_ = v;
  src_ = d_.reg(HASH_SRC);
  len_ = d_.reg(HASH_MSG_LEN_LO);
  msg_.clear();
  // Drops the previous digest's ready bit, so a polling driver cannot mistake the old result for
  // the new one.
  d_.set_reg(HASH_STATUS, d_.reg(HASH_STATUS) & ~kDigestReady);
  // An empty FIFO message gets no word that could complete it, so it is finished here. A DMA
  // operation waits for dma_data() even at length zero.
  if (src_ == 0 && len_ == 0) finish();
}

void HashEngine::fifo(uint32_t off, uint32_t v) {
  if (!active_ || src_ != 0) return d_.error("FIFO write without a FIFO operation", off);
  uint32_t chunk = sha256_family(mode_) ? 64 : 128;
  // The expected offset wraps at the hash's block size. After 64 bytes, SHA-256 continues at
  // 0x1040 again, while SHA-512 goes on to 0x1080 and wraps after 128.
  if (off != HASH_FIFO_IN + (msg_.size() % chunk)) d_.error("FIFO word out of order", off);
  size_t rest = len_ - msg_.size();
  if (rest == 0) return d_.error("FIFO write past the message", off);
  uint8_t b[4];
  put_le32(b, v);
  // The last word may be partial: a 10-byte message takes 4, 4 and then the 2 low bytes.
  size_t n = rest < 4 ? rest : 4;
  msg_.insert(msg_.end(), b, b + n);
  if (msg_.size() == len_) finish();
}

// The announced length must match exactly and no bytes may have been collected yet.
bool HashEngine::dma_expected(uint32_t len) const {
  return active_ && src_ == 1 && len == len_ && msg_.empty();
}

// Ends the operation without a digest, so digest-ready stays clear.
void HashEngine::dma_failed() {
  active_ = false;
  msg_.clear();
}

// The length is not checked here; dma_expected() is the test to make first.
void HashEngine::dma_data(const std::vector<uint8_t>& data) {
  msg_ = data;
  finish();
}

void HashEngine::finish() {
  // Zero-filled, so a 32-byte digest leaves the upper eight HASH_RESULT words at zero.
  uint8_t out[64] = {};
  unsigned int n = 0;
  const uint8_t* m = msg_.empty() ? nullptr : msg_.data();
  static const uint8_t empty = 0;
  // Gives OpenSSL a valid pointer when the message is empty; with size zero the byte is not read.
  if (!m) m = &empty;
  switch (mode_) {
    case 0x14:
      EVP_Digest(m, msg_.size(), out, &n, EVP_sha256(), nullptr);
      break;
    case 0x18:
      EVP_Digest(m, msg_.size(), out, &n, EVP_sha384(), nullptr);
      break;
    case 0x1a:
      EVP_Digest(m, msg_.size(), out, &n, EVP_sha512(), nullptr);
      break;
    case 0x15:
      // The full hash block is passed as the key. HMAC pads short keys with zeros to that size, so
      // a 32-byte key followed by zeros gives the same result as the key alone.
      HMAC(EVP_sha256(), key_, 64, m, msg_.size(), out, &n);
      break;
    case 0x1b:
      HMAC(EVP_sha512(), key_, 128, m, msg_.size(), out, &n);
      break;
  }
  for (uint32_t i = 0; i < 16; i++) d_.set_reg(HASH_RESULT + 4 * i, le32(out + 4 * i));
  d_.or_reg(HASH_STATUS, kDigestReady);
  active_ = false;
  msg_.clear();
  ++ops_;
}

void HashEngine::load_km_key(const std::vector<uint8_t>& key) {
  memset(key_, 0, sizeof key_);
  // Shorter keys are followed by zeros, which the HMAC calls in finish() rely on.
  memcpy(key_, key.data(), key.size() < sizeof key_ ? key.size() : sizeof key_);
  km_key_ = true;
}

void HashEngine::clear_key() {
  memset(key_, 0, sizeof key_);
  km_key_ = false;
}

std::string HashEngine::state() const {
  bool key_set = false;
  for (uint8_t b : key_) key_set |= b != 0;
  char b[128];
  snprintf(b, sizeof b, "hash: active=%d mode=0x%x ops=%llu key_held=%d km_key=%d\n", active_,
           mode_, (unsigned long long)ops_, key_set, km_key_);
  return b;
}

}  // namespace socsim::sss
