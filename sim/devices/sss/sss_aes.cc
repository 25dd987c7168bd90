// SSS AES engine: AES-256-CMAC and AES-256-GCM with the block handshake of
// AES_STATUS (input ready, output ready, done), keyed from AES_KEY or by the
// key manager.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "sss.h"

namespace socsim::sss {
namespace {

// Turns writes to the engine's registers into OpenSSL cipher and MAC operations. On the block path
// ctrl() stores the mode, the write of the fourth AES_DATA_IN word runs block_in(), the first
// block latches the lengths and the GCM key and IV through start(), and results go to AES_DATA_OUT
// with a status bit. A GCM output block must be acknowledged in AES_STATUS before the next input
// block is accepted. feeder_run() instead handles a whole buffer in one call, using the stored
// mode but none of the block-path progress. Both paths draw on raw_key_ from the bus and km_key_
// from the key manager.
constexpr uint32_t AES_CTRL = 0x400, AES_STATUS = 0x404, AES_TEXT_LEN_LO = 0x408,
                   AES_TEXT_LEN_HI = 0x40c, AES_DATA_IN = 0x410, AES_DATA_OUT = 0x420,
                   AES_IV_CBC = 0x430, AES_IV_GCM = 0x440, AES_RANDOM = 0x450, AES_KEY = 0x480,
                   AES_AAD_LEN_LO = 0x4a0, AES_AAD_LEN_HI = 0x4a4, AES_KEY_CLEAR = 0x4b0;
constexpr uint32_t kOutReady = 1u << 0, kInReady = 1u << 1, kBusy = 1u << 2, kDone = 1u << 3,
                   kKeyCleared = 1u << 6, kKeyClearReady = 1u << 7;
// These bits are stored events. The other status bits are recomputed by derived() on each read, so
// they must stay out of this mask.
constexpr uint32_t kW1c = kOutReady | kDone | kKeyCleared;
constexpr uint32_t kCmac = 0x4ca0, kGcmEnc = 0x4fa4, kGcmDec = 0x4fa5;
// The main processor's control words: a key-size pattern, a mode and the
// direction (bit 0); 0x4ea0 is the CMAC keyed by the key manager.
constexpr uint32_t kKmMac = 0x4ea0;
constexpr uint32_t kKey128 = 0xf88, kKey192 = 0xf98, kKey256 = 0xfa8;
// The three masks share no bits, so a control word splits cleanly into pattern, mode and
// direction.
constexpr uint32_t kPatternMask = 0x0ff8, kModeMask = 0x4006, kDecrypt = 1;
constexpr uint32_t kModeEcb = 0, kModeCbc = 0x2, kModeGcm = 0x4004;

// Example: 0x4fad splits into pattern 0xfa8, mode 0x4004 and bit 0, so it is AES-256-GCM
// decryption. 0x4fa4 has pattern 0xfa0 and is refused, as is any word with a bit outside the three
// masks.
bool main_cipher_word(uint32_t v) {
  uint32_t pattern = v & kPatternMask, mode = v & kModeMask;
  return (pattern == kKey128 || pattern == kKey192 || pattern == kKey256) &&
         (mode == kModeEcb || mode == kModeCbc || mode == kModeGcm) &&
         (v & ~(kPatternMask | kModeMask | kDecrypt)) == 0;
}

// Any mode but CBC yields ECB and any length but 16 or 24 yields a 256-bit cipher, so the caller
// must have dealt with GCM and checked the word first.
const EVP_CIPHER* block_cipher(uint32_t mode, size_t key_len) {
  if (mode == kModeCbc)
    return key_len == 16 ? EVP_aes_128_cbc() : key_len == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  return key_len == 16 ? EVP_aes_128_ecb() : key_len == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

// AES-GCM encryption with a 12-byte IV: ciphertext and 16-byte tag.
bool gcm_seal(const uint8_t* key, size_t key_len, const uint8_t* iv, const uint8_t* aad,
              size_t aad_len, const uint8_t* in, size_t len, uint8_t* out, uint8_t tag[16]) {
  const EVP_CIPHER* c = key_len == 16   ? EVP_aes_128_gcm()
                        : key_len == 24 ? EVP_aes_192_gcm()
                                        : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  int l = 0;
  // The cipher is set first, then the IV length, and the key and IV last, because the IV is read
  // at the length in force. The chain stops at the first failure, including a null context.
  bool ok = x && EVP_EncryptInit_ex(x, c, nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) &&
            EVP_EncryptInit_ex(x, nullptr, nullptr, key, iv) &&
            (aad_len == 0 || EVP_EncryptUpdate(x, nullptr, &l, aad, (int)aad_len)) &&
            (len == 0 || EVP_EncryptUpdate(x, out, &l, in, (int)len)) &&
            EVP_EncryptFinal_ex(x, out + len, &l) &&
            EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(x);
  return ok;
}

bool cmac256(const uint8_t key[32], const std::vector<uint8_t>& msg, uint8_t out[16]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  // A failed fetch leaves the context null, which makes `ok` false below; both free calls accept
  // null.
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
  // Tells final() which context holds the tag to report.
  bool decrypt = false;
  ~Gcm() {
    EVP_CIPHER_CTX_free(out);
    EVP_CIPHER_CTX_free(tag);
  }
  // The caller owns the returned context; here ~Gcm() frees it once it is stored in `out` or
  // `tag`.
  static EVP_CIPHER_CTX* make(bool enc, const uint8_t* key, const uint8_t* iv) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_CipherInit_ex(c, nullptr, nullptr, key, iv, enc);
    return c;
  }
  // A null output pointer marks the bytes as AAD. OpenSSL wants all AAD before the first text
  // byte, an order block_in() keeps.
  void aad(const uint8_t* p, size_t n) {
    int l = 0;
    EVP_CipherUpdate(out, nullptr, &l, p, (int)n);
    if (tag) EVP_CipherUpdate(tag, nullptr, &l, p, (int)n);
  }
  // n may be at most 16, the size of the scratch block.
  void text(const uint8_t* in, size_t n, uint8_t* res) {
    int l = 0;
    EVP_CipherUpdate(out, res, &l, in, (int)n);
    // The second context is fed `res`, the plaintext just recovered, not `in`. Encrypting it gives
    // the ciphertext again, which is what a GCM tag is computed over.
    if (tag) {
      uint8_t scratch[16];
      EVP_CipherUpdate(tag, scratch, &l, res, (int)n);
    }
  }
  void final(uint8_t t[16]) {
    // On decryption `out` is left unfinalized, since OpenSSL would need the expected tag there.
    // The engine publishes the computed tag and leaves the comparison to the driver.
    EVP_CIPHER_CTX* c = decrypt ? tag : out;
    uint8_t scratch[16];
    int l = 0;
    EVP_CipherFinal_ex(c, scratch, &l);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, t);
  }
};

AesEngine::AesEngine(SssDevice& d) : d_(d) {}
// Defined here rather than inline because destroying gcm_ needs the complete Gcm type.
AesEngine::~AesEngine() = default;

// The handlers capture `this`, so the table must not be used after the engine is gone.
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
         // Words 0 to 2 are merely stored; the write at 0x41c submits the block, so a driver has
         // to write that word last.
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
         // A key word from the bus switches start() back to raw_key_, even though the key
         // manager's key stays loaded.
         use_km_ = false;
       }},
      plain(AES_AAD_LEN_LO, "AES_AAD_LEN_LO"),
      plain(AES_AAD_LEN_HI, "AES_AAD_LEN_HI"),
      {AES_KEY_CLEAR, "AES_KEY_CLEAR", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) {
         d_.set_reg(AES_KEY_CLEAR, 0);
         if (!(v & 1)) return;
         // One clear request wipes both the bus key and the key manager's key, and completion is
         // reported at once.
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

// Example: an idle engine with nothing stored reads 0x82, input ready and key clear ready. With an
// output block waiting it reads 0x05, output ready and busy, and input ready is withheld until the
// acknowledgement.
uint32_t AesEngine::derived(uint32_t stored) const {
  uint32_t v = stored & kW1c;
  if (!out_pending_) v |= kInReady;
  if (active_) v |= kBusy;
  else v |= kKeyClearReady;
  return v;
}

void AesEngine::ctrl(uint32_t v) {
  // The main processor's words are decoded by field, the other instance's are matched whole;
  // neither accepts the other's set.
  bool known = d_.main_cpu() ? v == kKmMac || main_cipher_word(v)
                             : v == kCmac || v == kGcmEnc || v == kGcmDec;
  if (!known) d_.error("unsupported AES_CTRL mode", AES_CTRL);
  mode_ = v;
  // A new control word abandons a message in progress, including an unread block or a tag still
  // owed. Lengths and IV are not read here, so they may be written after AES_CTRL.
  active_ = out_pending_ = tag_pending_ = false;
  gcm_.reset();
  cmac_msg_.clear();
}

void AesEngine::start() {
  if (d_.reg(AES_TEXT_LEN_HI) || d_.reg(AES_AAD_LEN_HI))
    d_.error("AES length upper word not zero", AES_TEXT_LEN_HI);
  // Lengths are latched for the whole message; later writes to the length registers affect the
  // next one.
  text_len_ = d_.reg(AES_TEXT_LEN_LO);
  aad_len_ = d_.reg(AES_AAD_LEN_LO);
  aad_done_ = text_done_ = 0;
  active_ = true;
  ++ops_;
  if (mode_ == kKmMac) {
    if (!km_loaded_) d_.error("key-manager MAC without a key-manager key", AES_CTRL);
    cmac_msg_.clear();
    return;
  }
  if (mode_ == kCmac) {
    bool random_set = false;
    // Only the presence of a nonzero word is checked; the value does not enter the MAC.
    for (uint32_t i = 0; i < 4; i++) random_set |= d_.reg(AES_RANDOM + 4 * i) != 0;
    if (!random_set) d_.error("CMAC started without AES_RANDOM", AES_RANDOM);
    cmac_msg_.clear();
    return;
  }
  uint8_t iv[12];
  // Three of the four IV words are used, giving the 12 bytes that make() sets as the IV length.
  for (uint32_t i = 0; i < 3; i++) put_le32(iv + 4 * i, d_.reg(AES_IV_GCM + 4 * i));
  const uint8_t* key = use_km_ && km_loaded_ ? km_key_ : raw_key_;
  gcm_ = std::make_unique<Gcm>();
  gcm_->decrypt = mode_ == kGcmDec;
  gcm_->out = Gcm::make(!gcm_->decrypt, key, iv);
  if (gcm_->decrypt) gcm_->tag = Gcm::make(true, key, iv);
  // With neither AAD nor text, one input block still has to be written to start the operation; its
  // content is ignored and the tag follows immediately.
  zero_block_ = aad_len_ == 0 && text_len_ == 0;
}

// n must not exceed 16; a shorter input is padded with zeros. Bytes 01 02 03 04 become the word
// 0x04030201.
void AesEngine::set_out(const uint8_t* bytes, size_t n) {
  uint8_t b[16] = {};
  memcpy(b, bytes, n);
  for (uint32_t i = 0; i < 4; i++) d_.set_reg(AES_DATA_OUT + 4 * i, le32(b + 4 * i));
}

void AesEngine::block_in() {
  if (out_pending_) return d_.error("AES input block while an output block waits", AES_DATA_IN);
  // The main processor uses the block path for MACs alone; its cipher words are run by
  // feeder_run().
  bool mac = mode_ == kCmac || (d_.main_cpu() && mode_ == kKmMac);
  if (!mac && (d_.main_cpu() || (mode_ != kGcmEnc && mode_ != kGcmDec)))
    return d_.error("AES input block without a mode", AES_DATA_IN);
  if (!active_) start();
  uint8_t in[16];
  for (uint32_t i = 0; i < 4; i++) put_le32(in + 4 * i, d_.reg(AES_DATA_IN + 4 * i));

  if (mac) {
    // A 20-byte message takes 16 bytes from the first block and 4 from the second. With length
    // zero, n is 0 and the first block triggers the MAC of the empty message.
    size_t n = text_len_ - cmac_msg_.size();
    if (n > 16) n = 16;
    cmac_msg_.insert(cmac_msg_.end(), in, in + n);
    if (cmac_msg_.size() == text_len_) {
      uint8_t mac[16];
      if (!cmac256(mode_ == kKmMac ? km_key_ : raw_key_, cmac_msg_, mac))
        d_.error("CMAC failed", AES_CTRL);
      set_out(mac, 16);
      d_.or_reg(AES_STATUS, kDone);
      // The mode stays selected, so the next input block starts a fresh MAC without another
      // AES_CTRL write.
      active_ = false;
      cmac_msg_.clear();
    }
    return;
  }
  if (!gcm_) return d_.error("AES block after the tag", AES_DATA_IN);
  if (zero_block_) return finish_gcm();
  // AAD blocks produce no output and need no acknowledgement. A partial last one ends the AAD:
  // with 20 bytes, the second block gives 4 and the text begins in the third.
  if (aad_done_ < aad_len_) {
    uint32_t n = aad_len_ - aad_done_ < 16 ? aad_len_ - aad_done_ : 16;
    gcm_->aad(in, n);
    aad_done_ += n;
    if (aad_done_ == aad_len_ && text_len_ == 0) finish_gcm();
    return;
  }
  if (text_done_ < text_len_) {
    uint32_t n = text_len_ - text_done_ < 16 ? text_len_ - text_done_ : 16;
    // Zero-filled so that the unused bytes of a short last block read as zero.
    uint8_t out[16] = {};
    gcm_->text(in, n, out);
    set_out(out, 16);
    text_done_ += n;
    out_pending_ = true;
    // The tag goes to the same AES_DATA_OUT words as the text, so it waits until status_written()
    // sees the last text block acknowledged.
    tag_pending_ = text_done_ == text_len_;
    d_.or_reg(AES_STATUS, kOutReady);
    return;
  }
  d_.error("AES block beyond the message", AES_DATA_IN);
}

void AesEngine::status_written(uint32_t value, uint32_t) {
  // The main processor's driver acknowledges the tag or MAC it read: the
  // output words are cleared, so no derived block stays readable.
  if (d_.main_cpu() && (value & kDone))
    for (uint32_t i = 0; i < 4; i++) d_.set_reg(AES_DATA_OUT + 4 * i, 0);
  // Without a waiting block the write has no effect here, so a repeated acknowledgement cannot
  // produce a second tag.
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
  // Frees the OpenSSL contexts, and with them the expanded key, as soon as the tag is out.
  gcm_.reset();
  active_ = false;
}

void AesEngine::load_km_key(const std::vector<uint8_t>& key) {
  memset(km_key_, 0, sizeof km_key_);
  // A key shorter than 32 bytes is followed by zeros and a longer one is cut.
  memcpy(km_key_, key.data(), key.size() < 32 ? key.size() : 32);
  km_loaded_ = use_km_ = true;
}

void AesEngine::release_km_key() {
  memset(km_key_, 0, sizeof km_key_);
  km_loaded_ = use_km_ = false;
  // A key-manager MAC ends with its key.
  if (mode_ == kKmMac && active_) {
    // A GCM message already under way is not stopped, because its contexts took their key in
    // start().
    active_ = false;
    cmac_msg_.clear();
  }
}

// Returns false after reporting an error. On success `out` has the text length for GCM, without
// AAD or tag, and the input length for CBC and ECB.
bool AesEngine::feeder_run(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  const uint32_t FEEDER_DESC_LEN = 0x038;
  if (!main_cipher_word(mode_)) {
    d_.error("feeder run without a cipher mode in AES_CTRL", FEEDER_DESC_LEN);
    return false;
  }
  uint32_t pattern = mode_ & kPatternMask, mode = mode_ & kModeMask;
  bool decrypt = mode_ & kDecrypt;
  // Keys are right-aligned in AES_KEY; the key manager's key wins at the
  // 256-bit pattern while one is loaded.
  uint8_t key[32];
  // For a 128-bit key the copy starts at raw_key_ + 16, so the last four AES_KEY words count; for
  // 192 bits it starts at + 8.
  size_t key_len = pattern == kKey128 ? 16 : pattern == kKey192 ? 24 : 32;
  if (pattern == kKey256 && km_loaded_)
    memcpy(key, km_key_, 32);
  else
    memcpy(key, raw_key_ + (32 - key_len), key_len);
  ++ops_;
  bool ok = true;
  out->clear();
  if (mode == kModeGcm) {
    if (d_.reg(AES_TEXT_LEN_HI) || d_.reg(AES_AAD_LEN_HI))
      d_.error("AES length upper word not zero", AES_TEXT_LEN_HI);
    uint32_t aad_len = d_.reg(AES_AAD_LEN_LO), text_len = d_.reg(AES_TEXT_LEN_LO);
    // The sum is widened to 64 bits so that two large lengths cannot wrap round to a small
    // matching value.
    if ((uint64_t)aad_len + text_len != in.size()) {
      d_.error("feeder input is not AES_AAD_LEN + AES_TEXT_LEN bytes", FEEDER_DESC_LEN);
      OPENSSL_cleanse(key, sizeof key);
      return false;
    }
    uint8_t iv[12], tag[16];
    for (uint32_t i = 0; i < 3; i++) put_le32(iv + 4 * i, d_.reg(AES_IV_GCM + 4 * i));
    const uint8_t* text = in.data() + aad_len;
    out->resize(text_len + 16);
    // The input is the AAD followed directly by the text. When decrypting, this pass yields the
    // plaintext, but its tag covers the wrong data and is replaced by the second pass.
    ok = gcm_seal(key, key_len, iv, in.data(), aad_len, text, text_len, out->data(), tag);
    if (ok && decrypt) {
      // CTR is its own inverse; the tag covers the ciphertext (the input).
      std::vector<uint8_t> again(text_len + 16);
      ok = gcm_seal(key, key_len, iv, in.data(), aad_len, out->data(), text_len, again.data(), tag);
    }
    out->resize(text_len);
    // The tag is published in AES_DATA_OUT and is not appended to `out`.
    set_out(tag, 16);
    d_.or_reg(AES_STATUS, kDone);
  } else {
    if (in.size() % 16) {
      d_.error("CBC/ECB input not whole blocks", FEEDER_DESC_LEN);
      OPENSSL_cleanse(key, sizeof key);
      return false;
    }
    uint8_t iv[16];
    for (uint32_t i = 0; i < 4; i++) put_le32(iv + 4 * i, d_.reg(AES_IV_CBC + 4 * i));
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    int l = 0;
    out->resize(in.size() + 16);
    // Padding must be off: otherwise decryption would hold back the last block until a final call,
    // which is not made here. Whole blocks need no final call.
    ok = x && EVP_CipherInit_ex(x, block_cipher(mode, key_len), nullptr, key, iv, !decrypt) &&
         EVP_CIPHER_CTX_set_padding(x, 0) &&
         (in.empty() || EVP_CipherUpdate(x, out->data(), &l, in.data(), (int)in.size()));
    EVP_CIPHER_CTX_free(x);
    out->resize(in.size());
  }
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) d_.error("AES operation failed", FEEDER_DESC_LEN);
  return ok;
}

// Reports whether keys are held, never their bytes; an all-zero raw key counts as not held.
std::string AesEngine::state() const {
  bool raw_set = false;
  for (uint8_t b : raw_key_) raw_set |= b != 0;
  char b[160];
  snprintf(b, sizeof b, "aes: mode=0x%x active=%d ops=%llu raw_key_held=%d km_key_loaded=%d\n",
           mode_, active_, (unsigned long long)ops_, raw_set, km_loaded_);
  return b;
}

}  // namespace socsim::sss
