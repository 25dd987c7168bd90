// The secure-JTAG block: a challenge-response exchange that opens debug
// access, and the read-only status words of the main processor's side and of
// the always-on domain.
//
// The block spans three pages, mapped as offset windows: 0x0000 the
// coprocessor's window, 0x1000 the AP status page, 0x2000 the alive page
// (status word at +4 in both).
//
// The exchange (state word at 0x4: phase in bits 16-18, error code in bits
// 20-22, bit 6 ready for the start input, bit 7 challenge ready, bit 8
// response accepted):
//   - command 1 (phase 0 or 5): phase 1, bit 6;
//   - the start input's last word (0x884) written: the 136-byte input
//     carries the debug key, a P-384 point X || Y (big-endian, 48 bytes each)
//     in bytes 0-95, bytes 96-135 zero. The key is accepted when SHA-512 of
//     those 96 bytes equals the 64-byte key hash the fuses hold (the OTP
//     block's coprocessor shadow at 0x1600). Accepted: a fresh 64-byte nonce
//     at 0x888, phase 3, bit 7; refused: error code 1;
//   - the response's last word (0x950) written: the 152-byte response
//     (head at 0x10, bytes 16-151 at 0x8cc) carries the ECDSA P-384
//     signature r || s (big-endian, 48 bytes each) in bytes 0-95, bytes
//     96-151 zero, over SHA-384 of the 72-byte challenge (chip id words,
//     then the nonce). Good: phase 4, bit 8 (debug open); bad: error code 2;
//   - command 2: phase 5, bits 6-8 and the error code clear.
// Chip id words: the profile values NAME.chip_id0/1. Auxiliary status 0x20:
// exchanges completed. Control 0x200: a plain register.
// Alive status bit 4: the value NAME.alive_bit4 (default 1); the AP status
// word: NAME.ap_status (default 0).
//
// Switches: NAME.bit_never (a mask of bits 6, 7, 8 that never set),
// NAME.error_step (1 at the start, 2 on the input, 3 on the response: that
// step ends with NAME.error_code, default 7).

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "socsim/device.h"

namespace socsim {
namespace {

constexpr uint32_t kState = 0x004, kChipId = 0x008, kRspHead = 0x010, kAux = 0x020,
                   kCtrl = 0x200, kInput = 0x800, kNonce = 0x888, kRspTail = 0x8cc;
constexpr uint32_t kApPage = 0x1000, kAlivePage = 0x2000, kStatusWord = 0x004;
constexpr uint32_t kInputWords = 34, kNonceWords = 16, kHeadWords = 4, kTailWords = 34;
constexpr uint32_t kInputReady = 1u << 6, kChallengeReady = 1u << 7, kResponseOk = 1u << 8;
constexpr uint32_t kKeyHashShadow = 0x1600;

bool verify_p384(const uint8_t key[96], const uint8_t sig[96], const uint8_t digest[48]) {
  uint8_t pub[97] = {0x04};
  memcpy(pub + 1, key, 96);
  char group[] = "P-384";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  bool ok = fctx && EVP_PKEY_fromdata_init(fctx) == 1 &&
            EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(fctx);
  if (!ok) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(sig, 48, nullptr), BN_bin2bn(sig + 48, 48, nullptr));
  uint8_t* der = nullptr;
  int der_len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ok = der_len > 0 && vctx && EVP_PKEY_verify_init(vctx) == 1 &&
       EVP_PKEY_verify(vctx, der, (size_t)der_len, digest, 48) == 1;
  EVP_PKEY_CTX_free(vctx);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return ok;
}

class Sjtag : public Device {
 public:
  Sjtag(Platform& p, const DeviceConfig& c) : Device(p, c) {
    auto read_only = [](uint32_t, uint32_t s) { return s; };
    define_registers({
        {kState, "STATE", 0, 0xffffffff, 0, 1, nullptr,
         [this](uint32_t, uint32_t v, uint32_t) { command(v); }},
        {kChipId, "CHIP_ID", 0, 0xffffffff, 0, 2,
         [this](uint32_t off, uint32_t) { return chip_id((off - kChipId) / 4); }},
        {kRspHead, "RSP_HEAD", 0, 0, 0, kHeadWords},
        {kAux, "AUX_STATUS", 0, 0xffffffff},
        {kCtrl, "CTRL"},
        {kInput, "START_INPUT", 0, 0, 0, kInputWords, nullptr,
         [this](uint32_t off, uint32_t, uint32_t) {
           if (off == kInput + 4 * (kInputWords - 1)) input_done();
         }},
        {kNonce, "NONCE", 0, 0xffffffff, 0, kNonceWords, read_only},
        {kRspTail, "RSP_TAIL", 0, 0, 0, kTailWords, nullptr,
         [this](uint32_t off, uint32_t, uint32_t) {
           if (off == kRspTail + 4 * (kTailWords - 1)) response_done();
         }},
        {kApPage + kStatusWord, "AP_STATUS", 0, 0xffffffff, 0, 1,
         [this](uint32_t, uint32_t) {
           return (uint32_t)platform().value_int(name() + ".ap_status", 0);
         }},
        {kAlivePage + kStatusWord, "ALIVE_STATUS", 0, 0xffffffff, 0, 1,
         [this](uint32_t, uint32_t) {
           return platform().value_int(name() + ".alive_bit4", 1) ? 0x10u : 0u;
         }},
    });
  }

  std::string state() const override {
    static const char* const kPhases[] = {"idle", "started", "input accepted",
                                          "challenge ready", "response accepted", "ended",
                                          "?", "?"};
    uint32_t st = get(kState);
    char b[256];
    snprintf(b, sizeof b,
             "state=0x%08x\nphase=%u (%s)\nerror=%u\ninput_ready=%u\nchallenge_ready=%u\n"
             "response_accepted=%u\ndebug=%s\nexchanges=%u\n",
             st, st >> 16 & 7, kPhases[st >> 16 & 7], st >> 20 & 7, st >> 6 & 1, st >> 7 & 1,
             st >> 8 & 1, st & kResponseOk ? "open" : "closed", get(kAux));
    return b;
  }

 private:
  uint32_t chip_id(uint32_t i) const {
    return (uint32_t)const_cast<Sjtag*>(this)->platform().value_int(
        name() + (i ? ".chip_id1" : ".chip_id0"), i ? 0x55667788 : 0x11223344);
  }
  void set_state(uint32_t phase, uint32_t bits) {
    uint32_t never = (uint32_t)platform().fault_int(name() + ".bit_never");
    set(kState, phase << 16 | (bits & ~never));
  }
  // The step's error switch: the step ends with the error code.
  bool fails(int step) {
    if (platform().fault_int(name() + ".error_step") != step) return false;
    uint32_t code = (uint32_t)platform().fault_int(name() + ".error_code", 7) & 7;
    set(kState, (get(kState) & ~(7u << 20)) | code << 20);
    return true;
  }
  void error(uint32_t code) { set(kState, (get(kState) & ~(7u << 20)) | code << 20); }
  uint32_t phase() const { return get(kState) >> 16 & 7; }

  void command(uint32_t v) {
    if (v == 1) {
      if (phase() != 0 && phase() != 5) {
        guest_error("start outside idle", kState);
        return;
      }
      set_state(1, 0);
      if (fails(1)) return;
      set_state(1, kInputReady);
    } else if (v == 2) {
      set_state(5, 0);
    } else {
      guest_error("unknown command", kState);
    }
  }

  void read_bytes(uint32_t off, uint32_t words, uint8_t* out) const {
    for (uint32_t i = 0; i < words; i++) {
      uint32_t w = get(off + 4 * i);
      memcpy(out + 4 * i, &w, 4);
    }
  }

  void input_done() {
    if (phase() != 1 || !(get(kState) & kInputReady)) return;
    set_state(2, kInputReady);
    if (fails(2)) return;
    read_bytes(kInput, kInputWords, key_);
    uint8_t want[64] = {}, got[64];
    if (Device* otp = platform().device(config().param("otp", "otp"))) {
      Initiator me = Initiator::device(name(), Cpu::kZel);
      for (uint32_t i = 0; i < 16; i++) {
        uint32_t w = otp->bus_read32(kKeyHashShadow + 4 * i, me);
        memcpy(want + 4 * i, &w, 4);
      }
    }
    SHA512(key_, 96, got);
    bool tail_zero = true;
    for (uint32_t i = 96; i < 136; i++) tail_zero &= key_[i] == 0;
    if (memcmp(want, got, 64) != 0 || !tail_zero) {
      error(1);
      return;
    }
    uint8_t nonce[64];
    RAND_bytes(nonce, sizeof nonce);
    for (uint32_t i = 0; i < kNonceWords; i++) {
      uint32_t w;
      memcpy(&w, nonce + 4 * i, 4);
      set(kNonce + 4 * i, w);
    }
    set_state(3, kInputReady | kChallengeReady);
  }

  void response_done() {
    if (phase() != 3) return;
    if (fails(3)) return;
    uint8_t rsp[152], challenge[72], digest[48];
    read_bytes(kRspHead, kHeadWords, rsp);
    read_bytes(kRspTail, kTailWords, rsp + 16);
    uint32_t id[2] = {chip_id(0), chip_id(1)};
    memcpy(challenge, id, 8);
    read_bytes(kNonce, kNonceWords, challenge + 8);
    SHA384(challenge, sizeof challenge, digest);
    bool tail_zero = true;
    for (uint32_t i = 96; i < 152; i++) tail_zero &= rsp[i] == 0;
    if (!tail_zero || !verify_p384(key_, rsp, digest)) {
      error(2);
      return;
    }
    set(kAux, get(kAux) + 1);
    set_state(4, kInputReady | kChallengeReady | kResponseOk);
  }

  uint8_t key_[136] = {};
};

SOCSIM_DEVICE_MODEL("sjtag", Sjtag);

}  // namespace
}  // namespace socsim
