// SSS public-key accelerator: the special-function registers PKA_SFR0 to
// PKA_SFR8 (0x4000-0x4020) and the operand memory (0x5000-0x6fff).
//
// Operand slots hold little-endian 32-bit limbs; their stride follows
// PKA_SFR0 (18 words for curve arithmetic, 144 words for 4096-bit RSA). A
// command (PKA_SFR1 bit 0) reads its sources and the modulus from the slots
// PKA_SFR2 selects and writes only its destination (two slots for a single
// scalar multiplication). Montgomery arithmetic uses the radix R = 2^288 for
// 256-bit curve operands, 2^448 for 384-bit ones and 2^4128 for RSA; the
// Montgomery product is left unreduced in [0, 2m) as a real multiplier does,
// so results need the normalising addition before they are used as numbers.
// The radix constant -m^-1 mod R is latched by a command with bit 4 set; a
// command without it reuses the latched constant (a wrong one gives wrong
// results, as on the hardware).
//
// Fault switches:
//   sss.pka.stuck      commands never finish (PKA_SFR1 bit 0 stays 1)
//   sss.pka.delay_ns   time every command takes (default: by operation;
//                      additions and products finish at once)

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "sss.h"

namespace socsim::sss {
namespace {

constexpr uint32_t kSfrBase = 0x4000, kSfrCount = 9;
constexpr uint32_t kMemBase = 0x5000, kMemWords = 0x2000 / 4;
constexpr uint32_t SFR1 = 1, SFR2 = 2, SFR6 = 6, SFR8 = 8;
constexpr uint32_t kStart = 1u << 0, kNewModulus = 1u << 4;
constexpr uint32_t kResetRelease = 0x00100000;
constexpr uint32_t kSingleScalar = 0x01000000;

// Operation codes: bits 8 and up of the command word.
enum Op : uint32_t {
  kMul = 0x00,
  kFromMont = 0x01,
  kAdd = 0x02,
  kExp = 0x04,
  kExpSecret = 0x05,
  kDoubleScalar = 0x0d,
  kRsaMul = 0x30,
  kRsaFromMont = 0x31,
  kRsaAdd = 0x32,
  kRsaExp = 0x34,
  kRsaRR = 0x36,
  kScalar = 0x101,
};

struct Geometry {
  uint32_t stride;  // words per slot
  int radix_bits;   // R = 2^radix_bits
  int curve_nid;    // 0 for RSA
};

bool geometry(uint32_t sfr0, Geometry* g) {
  switch (sfr0) {
    case 0x700: *g = {18, 288, NID_X9_62_prime256v1}; return true;
    case 0x501: *g = {18, 448, NID_secp384r1}; return true;
    case 0x70f: *g = {144, 4128, 0}; return true;
    default: return false;
  }
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn bn() { return Bn(BN_new()); }

class Pka : public SssSubBlock {
 public:
  explicit Pka(SssDevice& d) : d_(d), ctx_(BN_CTX_new()) { clear(); }
  ~Pka() override {
    cancel_timer();
    BN_CTX_free(ctx_);
  }

  bool read(uint32_t offset, uint32_t* value) override {
    if (offset % 4) return false;
    if (offset >= kSfrBase && offset < kSfrBase + 4 * kSfrCount) {
      uint32_t n = (offset - kSfrBase) / 4;
      if (n == SFR1)
        *value = (sfr_[SFR1] & ~kStart) | (busy_ ? kStart : 0);
      else if (n == SFR8)
        *value = reset_done_ ? 1 : 0;
      else
        *value = sfr_[n];
      return true;
    }
    if (offset >= kMemBase && offset < kMemBase + 4 * kMemWords) {
      *value = mem_[(offset - kMemBase) / 4];
      return true;
    }
    return false;
  }

  bool write(uint32_t offset, uint32_t value) override {
    if (offset % 4) return false;
    if (offset >= kSfrBase && offset < kSfrBase + 4 * kSfrCount) {
      uint32_t n = (offset - kSfrBase) / 4;
      if (n == SFR1) {
        if (busy_) {
          d_.error("PKA command while the accelerator is busy", offset);
          return true;
        }
        sfr_[SFR1] = value & ~kStart;
        if (value & kStart) run(value);
      } else if (n == SFR8) {
        if (value & kResetRelease) {
          clear();
          reset_done_ = true;
        } else if ((value & 1) && reset_done_) {
          reset_done_ = false;
        }
      } else {
        sfr_[n] = value;
      }
      return true;
    }
    if (offset >= kMemBase && offset < kMemBase + 4 * kMemWords) {
      mem_[(offset - kMemBase) / 4] = value;
      return true;
    }
    return false;
  }

  void reset() override {
    clear();
    reset_done_ = false;
  }

  std::string state() const override {
    char b[128];
    snprintf(b, sizeof b, "pka: commands=%llu busy=%d sfr0=0x%08x\n",
             (unsigned long long)commands_, busy_ ? 1 : 0, sfr_[0]);
    return b;
  }

 private:
  void clear() {
    cancel_timer();
    memset(sfr_, 0, sizeof sfr_);
    memset(mem_, 0, sizeof mem_);
    busy_ = false;
    mprime_.reset();
  }

  void cancel_timer() {
    if (timer_set_) d_.platform().cancel(timer_);
    timer_set_ = false;
  }

  // Slot `i` as a number; false when it lies outside the operand memory.
  bool load(const Geometry& g, uint32_t i, BIGNUM* out) {
    if ((i + 1) * g.stride > kMemWords) return false;
    uint8_t buf[144 * 4];
    for (uint32_t w = 0; w < g.stride; w++) put_le32(buf + 4 * w, mem_[i * g.stride + w]);
    BN_lebin2bn(buf, (int)(4 * g.stride), out);
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
  }

  bool store(const Geometry& g, uint32_t i, const BIGNUM* v) {
    if ((i + 1) * g.stride > kMemWords) return false;
    uint8_t buf[144 * 4];
    if (BN_bn2lebinpad(v, buf, (int)(4 * g.stride)) < 0) return false;
    for (uint32_t w = 0; w < g.stride; w++) mem_[i * g.stride + w] = le32(buf + 4 * w);
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
  }

  // Montgomery reduction without the final subtraction: (t + q m) / R with
  // q = t (-m^-1) mod R; the result is below 2m when t < m R.
  void redc(const Geometry& g, const BIGNUM* t, const BIGNUM* m, BIGNUM* out) {
    Bn q = bn(), qm = bn();
    BN_copy(q.get(), t);
    BN_mask_bits(q.get(), g.radix_bits);
    BN_mul(q.get(), q.get(), mprime_.get(), ctx_);
    BN_mask_bits(q.get(), g.radix_bits);
    BN_mul(qm.get(), q.get(), m, ctx_);
    BN_add(out, t, qm.get());
    BN_rshift(out, out, g.radix_bits);
  }

  void latch_modulus(const Geometry& g, const BIGNUM* m) {
    Bn r = bn();
    BN_one(r.get());
    BN_lshift(r.get(), r.get(), g.radix_bits);
    mprime_.reset(BN_mod_inverse(nullptr, m, r.get(), ctx_));
    if (!mprime_) return;
    BN_sub(mprime_.get(), r.get(), mprime_.get());  // -m^-1 mod R
  }

  // x R mod m from a number in Montgomery form: the plain value.
  void to_plain(const Geometry& g, const BIGNUM* x, const BIGNUM* m, BIGNUM* out) {
    redc(g, x, m, out);
    BN_nnmod(out, out, m, ctx_);
  }
  void to_mont(const Geometry& g, const BIGNUM* x, const BIGNUM* m, BIGNUM* out) {
    BN_lshift(out, x, g.radix_bits);
    BN_nnmod(out, out, m, ctx_);
  }

  int64_t duration(uint32_t op) const {
    std::string v = d_.platform().fault("sss.pka.delay_ns");
    if (!v.empty()) return d_.platform().fault_int("sss.pka.delay_ns");
    switch (op) {
      case kRsaExp: return 200000;
      case kExp: case kExpSecret: case kScalar: case kDoubleScalar: return 20000;
      default: return 0;  // well below one bus access
    }
  }

  void run(uint32_t word) {
    commands_++;
    uint32_t op = (word >> 8) & 0xfff;
    busy_ = true;
    if (!execute(word, op)) {
      // A refused command leaves no stale result behind.
      d_.error("PKA command failed", kSfrBase + 4 * SFR1);
      zero_destination(op);
    }
    if (d_.platform().fault_on("sss.pka.stuck")) return;
    int64_t ns = duration(op);
    if (ns <= 0) {
      busy_ = false;
      d_.pka_done();
      return;
    }
    timer_set_ = true;
    timer_ = d_.platform().schedule_in(ns, [this] {
      timer_set_ = false;
      busy_ = false;
      d_.pka_done();
    });
  }

  void zero_destination(uint32_t op) {
    Geometry g;
    if (!geometry(sfr_[0], &g)) return;
    uint32_t dst = sfr_[SFR2] & 0xff;
    uint32_t n = op == kScalar ? 2 : 1;
    for (uint32_t i = dst; i < dst + n && (i + 1) * g.stride <= kMemWords; i++)
      memset(&mem_[i * g.stride], 0, 4 * g.stride);
  }

  // Computes the command's result into its destination slot(s).
  bool execute(uint32_t word, uint32_t op) {
    Geometry g;
    if (!geometry(sfr_[0], &g)) return false;
    uint32_t sel = sfr_[SFR2];
    uint32_t dst = sel & 0xff, ms = (sel >> 8) & 0xff, s2 = (sel >> 16) & 0xff, s1 = sel >> 24;
    Bn m = bn(), a = bn(), b = bn(), r = bn();
    if (!load(g, ms, m.get()) || !load(g, s1, a.get()) || !load(g, s2, b.get())) return false;
    if (BN_is_zero(m.get()) || !BN_is_odd(m.get())) return false;
    if (word & kNewModulus) latch_modulus(g, m.get());
    if (!mprime_) return false;

    switch (op) {
      case kMul:
      case kRsaMul:
        BN_mul(r.get(), a.get(), b.get(), ctx_);
        redc(g, r.get(), m.get(), r.get());
        break;
      case kFromMont:
      case kRsaFromMont:
        redc(g, a.get(), m.get(), r.get());
        break;
      case kAdd:
      case kRsaAdd:
        BN_mod_add(r.get(), a.get(), b.get(), m.get(), ctx_);
        break;
      case kRsaRR: {
        BN_one(r.get());
        BN_lshift(r.get(), r.get(), 2 * g.radix_bits);
        BN_nnmod(r.get(), r.get(), m.get(), ctx_);
        break;
      }
      case kExp:
      case kExpSecret:
      case kRsaExp:
        // Base and result in Montgomery form, exponent plain.
        to_plain(g, a.get(), m.get(), r.get());
        BN_mod_exp(r.get(), r.get(), b.get(), m.get(), ctx_);
        to_mont(g, r.get(), m.get(), r.get());
        break;
      case kScalar:
        if (!g.curve_nid || sfr_[SFR6] != kSingleScalar) return false;
        return scalar_mul(g, m.get(), dst, s1);
      case kDoubleScalar:
        if (!g.curve_nid || sfr_[SFR6] != 0) return false;
        return double_scalar_mul(g, m.get(), dst, s1, s2);
      default:
        return false;
    }
    return store(g, dst, r.get());
  }

  struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  };
  struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
  };
  using Group = std::unique_ptr<EC_GROUP, GroupFree>;
  using Point = std::unique_ptr<EC_POINT, PointFree>;

  // The curve whose prime is in the modulus slot; null for another modulus.
  Group curve(const Geometry& g, const BIGNUM* m) {
    Group grp(EC_GROUP_new_by_curve_name(g.curve_nid));
    Bn p = bn();
    if (!grp || !EC_GROUP_get_curve(grp.get(), p.get(), nullptr, nullptr, ctx_) ||
        BN_cmp(p.get(), m) != 0)
      return nullptr;
    return grp;
  }

  // The point in slots (i, i + 1), Montgomery form; null when it is not on
  // the curve.
  Point point(const Geometry& g, const EC_GROUP* grp, const BIGNUM* m, uint32_t i) {
    Bn x = bn(), y = bn();
    if (!load(g, i, x.get()) || !load(g, i + 1, y.get())) return nullptr;
    to_plain(g, x.get(), m, x.get());
    to_plain(g, y.get(), m, y.get());
    Point pt(EC_POINT_new(grp));
    if (!EC_POINT_set_affine_coordinates(grp, pt.get(), x.get(), y.get(), ctx_)) return nullptr;
    return pt;
  }

  // Writes x (and y) of `pt` in Montgomery form; the point at infinity (or
  // no point) reads as zero.
  bool put_point(const Geometry& g, const EC_GROUP* grp, const BIGNUM* m, const EC_POINT* pt,
                 uint32_t dst, bool with_y) {
    Bn x = bn(), y = bn();
    if (pt && !EC_POINT_is_at_infinity(grp, pt)) {
      if (!EC_POINT_get_affine_coordinates(grp, pt, x.get(), y.get(), ctx_)) return false;
      to_mont(g, x.get(), m, x.get());
      to_mont(g, y.get(), m, y.get());
    }
    return store(g, dst, x.get()) && (!with_y || store(g, dst + 1, y.get()));
  }

  bool scalar_mul(const Geometry& g, const BIGNUM* m, uint32_t dst, uint32_t ks) {
    Group grp = curve(g, m);
    if (!grp) return false;
    Bn k = bn();
    if (!load(g, ks, k.get())) return false;
    Point p = point(g, grp.get(), m, ks + 1);
    Point q(EC_POINT_new(grp.get()));
    bool ok = p && EC_POINT_mul(grp.get(), q.get(), nullptr, p.get(), k.get(), ctx_);
    return put_point(g, grp.get(), m, ok ? q.get() : nullptr, dst, true);
  }

  bool double_scalar_mul(const Geometry& g, const BIGNUM* m, uint32_t dst, uint32_t u1s,
                         uint32_t u2s) {
    Group grp = curve(g, m);
    if (!grp) return false;
    Bn u1 = bn(), u2 = bn();
    if (!load(g, u1s, u1.get()) || !load(g, u2s, u2.get())) return false;
    Point p1 = point(g, grp.get(), m, u1s + 1), p2 = point(g, grp.get(), m, u2s + 1);
    Point q1(EC_POINT_new(grp.get())), q2(EC_POINT_new(grp.get()));
    // Public inputs (a verification): with the generator as the first point
    // one simultaneous multiplication does both.
    const EC_POINT* gen = EC_GROUP_get0_generator(grp.get());
    bool ok = p1 && p2 &&
              (EC_POINT_cmp(grp.get(), p1.get(), gen, ctx_) == 0
                   ? EC_POINT_mul(grp.get(), q1.get(), u1.get(), p2.get(), u2.get(), ctx_)
                   : EC_POINT_mul(grp.get(), q1.get(), nullptr, p1.get(), u1.get(), ctx_) &&
                         EC_POINT_mul(grp.get(), q2.get(), nullptr, p2.get(), u2.get(), ctx_) &&
                         EC_POINT_add(grp.get(), q1.get(), q1.get(), q2.get(), ctx_));
    return put_point(g, grp.get(), m, ok ? q1.get() : nullptr, dst, false);
  }

  SssDevice& d_;
  BN_CTX* ctx_;
  uint32_t sfr_[kSfrCount];
  uint32_t mem_[kMemWords];
  bool busy_ = false;
  bool reset_done_ = false;
  Bn mprime_;
  Platform::TimerId timer_ = 0;
  bool timer_set_ = false;
  uint64_t commands_ = 0;
};

[[maybe_unused]] const bool registered =
    register_sss_pka([](SssDevice& d) { return std::make_unique<Pka>(d); });

}  // namespace
}  // namespace socsim::sss
