// SSS AES engine: AES-256-CMAC and AES-256-GCM with the block handshake of
// AES_STATUS (input ready, output ready, done), keyed from AES_KEY or by the
// key manager.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstring>

#include "sss.h"

namespace socsim::sss {
namespace {

constexpr uint32_t AES_CTRL = 0x400, AES_STATUS = 0x404, AES_TEXT_LEN_LO = 0x408,
                   AES_TEXT_LEN_HI = 0x40c, AES_DATA_IN = 0x410, AES_DATA_OUT = 0x420,
                   AES_IV_CBC = 0x430, AES_IV_GCM = 0x440, AES_RANDOM = 0x450, AES_KEY = 0x480,
                   AES_AAD_LEN_LO = 0x4a0, AES_AAD_LEN_HI = 0x4a4, AES_KEY_CLEAR = 0x4b0;
constexpr uint32_t kOutReady = 1u << 0, kInReady = 1u << 1, kBusy = 1u << 2, kDone = 1u << 3,
                   kKeyCleared = 1u << 6, kKeyClearReady = 1u << 7;
constexpr uint32_t kW1c = kOutReady | kDone | kKeyCleared;
constexpr uint32_t kCmac = 0x4ca0, kGcmEnc = 0x4fa4, kGcmDec = 0x4fa5;

bool cmac256(const uint8_t key[32], const std::vector<uint8_t>& msg, uint8_t out[16]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char cipher[] = "AES-256-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  size_t n = 0;
  bool ok = c && EVP_MAC_init(c, key, 32, params) &&
            EVP_MAC_update(c, msg.data(), msg.size()) && EVP_MAC_final(c, out, &n, 16);
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return ok && n == 16;
}

}  // namespace

// One GCM message: `out` produces the engine's output; `tag` (decryption
// only) re-encrypts the plaintext so that its tag covers the ciphertext.
struct AesEngine::Gcm {
  EVP_CIPHER_CTX* out = nullptr;
  EVP_CIPHER_CTX* tag = nullptr;
  bool decrypt = false;
  ~Gcm() {
    EVP_CIPHER_CTX_free(out);
    EVP_CIPHER_CTX_free(tag);
  }
  static EVP_CIPHER_CTX* make(bool enc, const uint8_t* key, const uint8_t* iv) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_CipherInit_ex(c, nullptr, nullptr, key, iv, enc);
    return c;
  }
  void aad(const uint8_t* p, size_t n) {
    int l = 0;
    EVP_CipherUpdate(out, nullptr, &l, p, (int)n);
    if (tag) EVP_CipherUpdate(tag, nullptr, &l, p, (int)n);
  }
  void text(const uint8_t* in, size_t n, uint8_t* res) {
    int l = 0;
    EVP_CipherUpdate(out, res, &l, in, (int)n);
    if (tag) {
      uint8_t scratch[16];
      EVP_CipherUpdate(tag, scratch, &l, res, (int)n);
    }
  }
  void final(uint8_t t[16]) {
    EVP_CIPHER_CTX* c = decrypt ? tag : out;
    uint8_t scratch[16];
    int l = 0;
    EVP_CipherFinal_ex(c, scratch, &l);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, t);
  }
};

AesEngine::AesEngine(SssDevice& d) : d_(d) {}
AesEngine::~AesEngine() = default;

std::vector<Reg> AesEngine::regs() {
  auto plain = [](uint32_t off, const char* name, uint32_t count = 1) {
    return Reg{off, name, 0, 0, 0, count};
  };
  return {
      {AES_CTRL, "AES_CTRL", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) { ctrl(v); }},
      {AES_STATUS, "AES_STATUS", 0, ~kW1c, kW1c, 1,
       d_.faulty("AES_STATUS", [this](uint32_t s) { return derived(s); }),
       [this](uint32_t, uint32_t v, uint32_t old) { status_written(v, old); }},
      plain(AES_TEXT_LEN_LO, "AES_TEXT_LEN_LO"),
      plain(AES_TEXT_LEN_HI, "AES_TEXT_LEN_HI"),
      {AES_DATA_IN, "AES_DATA_IN", 0, 0, 0, 4, nullptr,
       [this](uint32_t off, uint32_t, uint32_t) {
         if (off == AES_DATA_IN + 12) block_in();
       }},
      {AES_DATA_OUT, "AES_DATA_OUT", 0, 0xffffffffu, 0, 4},
      plain(AES_IV_CBC, "AES_IV_CBC", 4),
      plain(AES_IV_GCM, "AES_IV_GCM", 4),
      plain(AES_RANDOM, "AES_RANDOM", 4),
      // Key words are held inside the engine and read as zero.
      {AES_KEY, "AES_KEY", 0, 0, 0, 8, [](uint32_t, uint32_t) { return 0u; },
       [this](uint32_t off, uint32_t v, uint32_t) {
         d_.set_reg(off, 0);
         put_le32(raw_key_ + (off - AES_KEY), v);
         use_km_ = false;
       }},
      plain(AES_AAD_LEN_LO, "AES_AAD_LEN_LO"),
      plain(AES_AAD_LEN_HI, "AES_AAD_LEN_HI"),
      {AES_KEY_CLEAR, "AES_KEY_CLEAR", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) {
         d_.set_reg(AES_KEY_CLEAR, 0);
         if (!(v & 1)) return;
         memset(raw_key_, 0, sizeof raw_key_);
         release_km_key();
         d_.or_reg(AES_STATUS, kKeyCleared);
       }},
  };
}

void AesEngine::reset() {
  active_ = out_pending_ = tag_pending_ = false;
  gcm_.reset();
  cmac_msg_.clear();
  memset(raw_key_, 0, sizeof raw_key_);
  release_km_key();
}

uint32_t AesEngine::derived(uint32_t stored) const {
  uint32_t v = stored & kW1c;
  if (!out_pending_) v |= kInReady;
  if (active_) v |= kBusy;
  else v |= kKeyClearReady;
  return v;
}

void AesEngine::ctrl(uint32_t v) {
  if (v != kCmac && v != kGcmEnc && v != kGcmDec) d_.error("unsupported AES_CTRL mode", AES_CTRL);
  mode_ = v;
  active_ = out_pending_ = tag_pending_ = false;
  gcm_.reset();
  cmac_msg_.clear();
}

void AesEngine::start() {
  if (d_.reg(AES_TEXT_LEN_HI) || d_.reg(AES_AAD_LEN_HI))
    d_.error("AES length upper word not zero", AES_TEXT_LEN_HI);
  text_len_ = d_.reg(AES_TEXT_LEN_LO);
  aad_len_ = d_.reg(AES_AAD_LEN_LO);
  aad_done_ = text_done_ = 0;
  active_ = true;
  ++ops_;
  if (mode_ == kCmac) {
    bool random_set = false;
    for (uint32_t i = 0; i < 4; i++) random_set |= d_.reg(AES_RANDOM + 4 * i) != 0;
    if (!random_set) d_.error("CMAC started without AES_RANDOM", AES_RANDOM);
    cmac_msg_.clear();
    return;
  }
  uint8_t iv[12];
  for (uint32_t i = 0; i < 3; i++) put_le32(iv + 4 * i, d_.reg(AES_IV_GCM + 4 * i));
  const uint8_t* key = use_km_ && km_loaded_ ? km_key_ : raw_key_;
  gcm_ = std::make_unique<Gcm>();
  gcm_->decrypt = mode_ == kGcmDec;
  gcm_->out = Gcm::make(!gcm_->decrypt, key, iv);
  if (gcm_->decrypt) gcm_->tag = Gcm::make(true, key, iv);
  zero_block_ = aad_len_ == 0 && text_len_ == 0;
}

void AesEngine::set_out(const uint8_t* bytes, size_t n) {
  uint8_t b[16] = {};
  memcpy(b, bytes, n);
  for (uint32_t i = 0; i < 4; i++) d_.set_reg(AES_DATA_OUT + 4 * i, le32(b + 4 * i));
}

void AesEngine::block_in() {
  if (out_pending_) return d_.error("AES input block while an output block waits", AES_DATA_IN);
  if (mode_ != kCmac && mode_ != kGcmEnc && mode_ != kGcmDec)
    return d_.error("AES input block without a mode", AES_DATA_IN);
  if (!active_) start();
  uint8_t in[16];
  for (uint32_t i = 0; i < 4; i++) put_le32(in + 4 * i, d_.reg(AES_DATA_IN + 4 * i));

  if (mode_ == kCmac) {
    size_t n = text_len_ - cmac_msg_.size();
    if (n > 16) n = 16;
    cmac_msg_.insert(cmac_msg_.end(), in, in + n);
    if (cmac_msg_.size() == text_len_) {
      uint8_t mac[16];
      if (!cmac256(raw_key_, cmac_msg_, mac)) d_.error("CMAC failed", AES_CTRL);
      set_out(mac, 16);
      d_.or_reg(AES_STATUS, kDone);
      active_ = false;
      cmac_msg_.clear();
    }
    return;
  }
  if (!gcm_) return d_.error("AES block after the tag", AES_DATA_IN);
  if (zero_block_) return finish_gcm();
  if (aad_done_ < aad_len_) {
    uint32_t n = aad_len_ - aad_done_ < 16 ? aad_len_ - aad_done_ : 16;
    gcm_->aad(in, n);
    aad_done_ += n;
    if (aad_done_ == aad_len_ && text_len_ == 0) finish_gcm();
    return;
  }
  if (text_done_ < text_len_) {
    uint32_t n = text_len_ - text_done_ < 16 ? text_len_ - text_done_ : 16;
    uint8_t out[16] = {};
    gcm_->text(in, n, out);
    set_out(out, 16);
    text_done_ += n;
    out_pending_ = true;
    tag_pending_ = text_done_ == text_len_;
    d_.or_reg(AES_STATUS, kOutReady);
    return;
  }
  d_.error("AES block beyond the message", AES_DATA_IN);
}

void AesEngine::status_written(uint32_t value, uint32_t) {
  if ((value & kOutReady) && out_pending_) {
    out_pending_ = false;
    if (tag_pending_) {
      tag_pending_ = false;
      finish_gcm();
    }
  }
}

void AesEngine::finish_gcm() {
  uint8_t tag[16];
  gcm_->final(tag);
  set_out(tag, 16);
  d_.or_reg(AES_STATUS, kDone);
  gcm_.reset();
  active_ = false;
}

void AesEngine::load_km_key(const std::vector<uint8_t>& key) {
  memset(km_key_, 0, sizeof km_key_);
  memcpy(km_key_, key.data(), key.size() < 32 ? key.size() : 32);
  km_loaded_ = use_km_ = true;
}

void AesEngine::release_km_key() {
  memset(km_key_, 0, sizeof km_key_);
  km_loaded_ = use_km_ = false;
}

std::string AesEngine::state() const {
  bool raw_set = false;
  for (uint8_t b : raw_key_) raw_set |= b != 0;
  char b[160];
  snprintf(b, sizeof b, "aes: mode=0x%x active=%d ops=%llu raw_key_held=%d km_key_loaded=%d\n",
           mode_, active_, (unsigned long long)ops_, raw_set, km_loaded_);
  return b;
}

}  // namespace socsim::sss
