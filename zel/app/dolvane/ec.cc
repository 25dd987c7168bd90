// Curve arithmetic on the public-key accelerator for P-256 and P-384: the
// curve records, operand transfer and command routines, the constant-time
// scalar helpers, the three sources of private keys (random, bound to the
// device's key manager, derived from a seed), public keys and P-256 ECDH.

#include <string.h>

#include "dlog.h"
#include "pka.h"
#include "sss.h"
#include "sss_regs.h"

// Drives the accelerator through numbered operand slots: a caller sets the size, loads a modulus
// with its Montgomery constant, writes big-endian operands, issues commands one at a time and
// reads the results back. A small context carries the slot numbers between those calls, while the
// global sss_pka_mod_cache remembers which modulus slot was last announced to the hardware.
// Private keys made here, random or derived, are candidate + 1 for a candidate of at most n - 2,
// so they lie in [1, n - 1]. The entry points for key pairs, public keys and ECDH pass their
// helper's result through sss_pka_reset_after, on success and failure alike.
#define LOG_TAG "crypto-ecdh"

using namespace sss;

namespace {

// Each operand slot spans 18 words, 72 bytes, whatever the curve; sss_pka_write_operand zeroes the
// words above the operand.
constexpr uint32_t kCurveSlotWords = 18;
constexpr uint32_t kModeParam = 13;
constexpr uint32_t kStartBit = 1u << 0;
constexpr uint32_t kNewModulusBit = 1u << 4;
constexpr uint32_t kSingleScalarSfr6 = 0x01000000;

// Command words for PKA_SFR1. Bit 0 is already set in each of them, and pka_start adds the
// new-modulus bit when needed, so a first PKA_ADD under a fresh modulus goes out as 0x211.
enum pka_code : uint32_t {
  PKA_MONT_MUL = 0x001,
  PKA_FROM_MONT = 0x101,
  PKA_ADD = 0x201,
  PKA_EXP = 0x401,
  PKA_EXP_SECRET = 0x501,
  PKA_DOUBLE_SCALAR_MUL = 0xd01,
  PKA_SCALAR_MUL = 0x10101,
};

// Records of the two curves; R = 2^288 for P-256 and 2^448 for P-384.
const sss_ec_curve kP256 = {
    32, 64, 32, 64,
    // p
    {
     0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // n
    {
     0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // n_minus_2
    {
     0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x4f,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // rr_p
    {
     0xff, 0xff, 0xff, 0xfc, 0xff, 0xff, 0xff, 0xfc, 0xff, 0xff, 0xff, 0xfb, 0xff, 0xff, 0xff, 0xf9,
     0xff, 0xff, 0xff, 0xfe, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // rr_n
    {
     0x1c, 0x1f, 0x08, 0x58, 0xd0, 0xb1, 0x68, 0xa4, 0x61, 0x90, 0x76, 0xab, 0x51, 0xd1, 0x6b, 0xdb,
     0xdf, 0x11, 0x9f, 0x1b, 0x30, 0xa9, 0xcd, 0xc7, 0x57, 0x06, 0xac, 0xb0, 0x3a, 0xf4, 0x2a, 0xbb,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // g
    {
     0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
     0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
     0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
     0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // neg_g
    {
     0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
     0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
     0xb0, 0x1c, 0xbd, 0x1c, 0x01, 0xe5, 0x80, 0x65, 0x71, 0x18, 0x14, 0xb5, 0x83, 0xf0, 0x61, 0xe9,
     0xd4, 0x31, 0xcc, 0xa9, 0x94, 0xce, 0xa1, 0x31, 0x34, 0x49, 0xbf, 0x97, 0xc8, 0x40, 0xae, 0x0a,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // gx_r
    {
     0xbd, 0xc7, 0xb5, 0x3c, 0x61, 0x6b, 0x13, 0xb5, 0x77, 0x62, 0x25, 0x10, 0x75, 0xba, 0x95, 0xfc,
     0x47, 0x5d, 0x56, 0x8b, 0x79, 0xe7, 0x30, 0xd4, 0x18, 0xa9, 0x14, 0x3c, 0x18, 0x90, 0x5f, 0x76,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // gy_r
    {
     0xaa, 0xfa, 0x5c, 0x9d, 0x4d, 0x76, 0x87, 0x70, 0xdd, 0x21, 0xf3, 0x25, 0x8b, 0x4a, 0xb8, 0xe4,
     0x34, 0xa7, 0xe5, 0x44, 0xdd, 0xf2, 0x53, 0x57, 0xce, 0x95, 0x56, 0x0a, 0x85, 0x71, 0xff, 0x18,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // a
    {
     0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfc,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
    // b
    {
     0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd, 0x55, 0x76, 0x98, 0x86, 0xbc,
     0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6, 0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    },
};

// P-384 fills the 48-byte arrays completely, whereas the P-256 values are left-aligned with zero
// padding behind them, so reads must be bounded by elem_len. In g and neg_g the y coordinate
// follows x directly at offset elem_len, not at a fixed 48, which lets a packed public key be
// compared with them in one call. neg_g has the same x and y replaced by p - y. gx_r and gy_r are
// already in Montgomery form and go to the accelerator without sss_pka_to_mont.
const sss_ec_curve kP384 = {
    48, 96, 48, 96,
    // p
    {
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
     0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
    },
    // n
    {
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc7, 0x63, 0x4d, 0x81, 0xf4, 0x37, 0x2d, 0xdf,
     0x58, 0x1a, 0x0d, 0xb2, 0x48, 0xb0, 0xa7, 0x7a, 0xec, 0xec, 0x19, 0x6a, 0xcc, 0xc5, 0x29, 0x73,
    },
    // n_minus_2
    {
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc7, 0x63, 0x4d, 0x81, 0xf4, 0x37, 0x2d, 0xdf,
     0x58, 0x1a, 0x0d, 0xb2, 0x48, 0xb0, 0xa7, 0x7a, 0xec, 0xec, 0x19, 0x6a, 0xcc, 0xc5, 0x29, 0x71,
    },
    // rr_p
    {
     0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xfe, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xfe, 0x00, 0x00, 0x00, 0x02,
     0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01,
    },
    // rr_n
    {
     0xd4, 0x0d, 0x49, 0x17, 0x4a, 0xab, 0x1c, 0xc5, 0xbf, 0x03, 0x06, 0x06, 0xde, 0x60, 0x9f, 0x43,
     0xcc, 0x96, 0x01, 0xf9, 0xf4, 0xa0, 0xe7, 0x92, 0x0c, 0x42, 0xc9, 0x8a, 0xa7, 0x2d, 0x2d, 0x8e,
     0x43, 0xbc, 0xf7, 0x15, 0x39, 0x90, 0x00, 0xed, 0x42, 0xa6, 0xfc, 0x1a, 0x99, 0x56, 0x28, 0x11,
    },
    // g
    {
     0xaa, 0x87, 0xca, 0x22, 0xbe, 0x8b, 0x05, 0x37, 0x8e, 0xb1, 0xc7, 0x1e, 0xf3, 0x20, 0xad, 0x74,
     0x6e, 0x1d, 0x3b, 0x62, 0x8b, 0xa7, 0x9b, 0x98, 0x59, 0xf7, 0x41, 0xe0, 0x82, 0x54, 0x2a, 0x38,
     0x55, 0x02, 0xf2, 0x5d, 0xbf, 0x55, 0x29, 0x6c, 0x3a, 0x54, 0x5e, 0x38, 0x72, 0x76, 0x0a, 0xb7,
     0x36, 0x17, 0xde, 0x4a, 0x96, 0x26, 0x2c, 0x6f, 0x5d, 0x9e, 0x98, 0xbf, 0x92, 0x92, 0xdc, 0x29,
     0xf8, 0xf4, 0x1d, 0xbd, 0x28, 0x9a, 0x14, 0x7c, 0xe9, 0xda, 0x31, 0x13, 0xb5, 0xf0, 0xb8, 0xc0,
     0x0a, 0x60, 0xb1, 0xce, 0x1d, 0x7e, 0x81, 0x9d, 0x7a, 0x43, 0x1d, 0x7c, 0x90, 0xea, 0x0e, 0x5f,
    },
    // neg_g
    {
     0xaa, 0x87, 0xca, 0x22, 0xbe, 0x8b, 0x05, 0x37, 0x8e, 0xb1, 0xc7, 0x1e, 0xf3, 0x20, 0xad, 0x74,
     0x6e, 0x1d, 0x3b, 0x62, 0x8b, 0xa7, 0x9b, 0x98, 0x59, 0xf7, 0x41, 0xe0, 0x82, 0x54, 0x2a, 0x38,
     0x55, 0x02, 0xf2, 0x5d, 0xbf, 0x55, 0x29, 0x6c, 0x3a, 0x54, 0x5e, 0x38, 0x72, 0x76, 0x0a, 0xb7,
     0xc9, 0xe8, 0x21, 0xb5, 0x69, 0xd9, 0xd3, 0x90, 0xa2, 0x61, 0x67, 0x40, 0x6d, 0x6d, 0x23, 0xd6,
     0x07, 0x0b, 0xe2, 0x42, 0xd7, 0x65, 0xeb, 0x83, 0x16, 0x25, 0xce, 0xec, 0x4a, 0x0f, 0x47, 0x3e,
     0xf5, 0x9f, 0x4e, 0x30, 0xe2, 0x81, 0x7e, 0x62, 0x85, 0xbc, 0xe2, 0x84, 0x6f, 0x15, 0xf1, 0xa0,
    },
    // gx_r
    {
     0x81, 0x2f, 0xf7, 0x23, 0x61, 0x4e, 0xde, 0x2b, 0x64, 0x54, 0x86, 0x84, 0x59, 0xa3, 0x0e, 0xff,
     0x87, 0x9c, 0x3a, 0xfc, 0x54, 0x1b, 0x4d, 0x6e, 0x6e, 0x1e, 0x26, 0xa5, 0x17, 0xaf, 0x91, 0x0d,
     0x67, 0x6e, 0x8a, 0x78, 0xfc, 0x86, 0x07, 0x66, 0x23, 0x9c, 0x98, 0xaf, 0x29, 0x9e, 0x15, 0x13,
    },
    // gy_r
    {
     0xdd, 0x80, 0x02, 0x26, 0x39, 0x69, 0xa8, 0x40, 0xc6, 0xc3, 0x52, 0x19, 0x68, 0xf4, 0xff, 0xd9,
     0x8b, 0xad, 0xe7, 0x56, 0x2e, 0x83, 0xb0, 0x50, 0xcd, 0x38, 0x54, 0x82, 0x01, 0x43, 0x1b, 0x57,
     0x7d, 0x1a, 0x03, 0x96, 0x1f, 0x8a, 0xf9, 0x3b, 0xd1, 0x62, 0xe5, 0xd9, 0x5a, 0x15, 0xc5, 0xe9,
    },
    // a
    {
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
     0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xfc,
    },
    // b
    {
     0xb3, 0x31, 0x2f, 0xa7, 0xe2, 0x3e, 0xe7, 0xe4, 0x98, 0x8e, 0x05, 0x6b, 0xe3, 0xf8, 0x2d, 0x19,
     0x18, 0x1d, 0x9c, 0x6e, 0xfe, 0x81, 0x41, 0x12, 0x03, 0x14, 0x08, 0x8f, 0x50, 0x13, 0x87, 0x5a,
     0xc6, 0x56, 0x39, 0x8d, 0x8a, 0x2e, 0xd1, 0x9d, 0x2a, 0x85, 0xc8, 0xed, 0xd3, 0xec, 0x2a, 0xef,
    },
};

// Slots lie back to back, 72 bytes apart: slot 2 starts at kPkaMemBase + 144.
uint32_t curve_slot(uint32_t slot) { return kPkaMemBase + 4 * kCurveSlotWords * slot; }


// Packs four slot numbers, one per byte: result, modulus, second operand, first operand from low
// to high. Converting slot 2 with the modulus in slot 0 and R^2 in slot 1 gives 0x02010002.
// Nothing is masked, so a slot number above 255 would spill into its neighbour.
uint32_t selection(uint32_t d, uint32_t m, uint32_t b, uint32_t a) {
  return d | m << 8 | b << 16 | a << 24;
}

// Common tail of all commands. The operand selection and the other parameter registers must be
// written before this call, because the write to PKA_SFR1 carries the start bit.
void pka_start(const sss_pka_mod_ctx *ctx, uint32_t code) {
  uint32_t word = code | kStartBit;
  // The new-modulus bit is sent only when the slot differs from the cached one. The cache compares
  // slot numbers, not contents, so overwriting a modulus in place needs the reset to -1 that
  // sss_pka_set_modulus performs.
  if ((int)ctx->mod_slot != sss_pka_mod_cache) {
    word |= kNewModulusBit;
    sss_pka_mod_cache = (int)ctx->mod_slot;
  }
  // The interrupt state is cleared before the start, so that the clear cannot wipe out anything
  // raised by the new command. The wait on the start bit afterwards keeps the next operand access
  // from overlapping this command.
  sss_write(SSS_INTR_CLEAR, 1);
  sss_write(PKA_SFR1, word);
  sss_pka_sfr1_wait_for_value(kStartBit, 0);
}

void pka_command(const sss_pka_mod_ctx *ctx, uint32_t sel, uint32_t code) {
  sss_write(PKA_SFR2, sel);
  // The context's parameter goes in the upper half; with kModeParam the register receives 0xd2200.
  sss_write(PKA_SFR3, (ctx->param << 16) + 0x2200);
  pka_start(ctx, code);
}

// a x^3 + b check on the accelerator: y^2 == x^3 + a x + b (mod p).
bool p256_on_curve(const sss_ec_curve *c, const uint8_t *pub) {
  enum : uint32_t { X = 2, Y = 3, T = 4, A = 5, B = 6 };
  sss_pka_mod_ctx ctx;
  sss_pka_set_size(32);
  sss_pka_set_modulus(&ctx, 0, c->p, 32, 1, c->rr_p, 32, kModeParam);
  alignas(4) uint8_t lhs[32], rhs[32];

  // Left side: y is taken into Montgomery form, squared and taken back. The normalise steps matter
  // because the two sides are compared as bytes, and equal residues must therefore have equal
  // representations.
  sss_pka_write_operand(Y, pub + 32, 32);
  sss_pka_to_mont(Y, &ctx);
  sss_pka_normalise(Y, &ctx);
  sss_pka_mont_mul(Y, Y, Y, &ctx);
  sss_pka_normalise(Y, &ctx);
  sss_pka_from_mont(Y, &ctx);
  sss_pka_normalise(Y, &ctx);
  sss_pka_read_operand(Y, lhs, 32);

  // Right side: T collects x^2, then x^3, then a x and b are added. The constants a and b are
  // stored as plain integers and need converting too, since adding a plain value to a Montgomery
  // one would mix x^3 R with b.
  sss_pka_write_operand(X, pub, 32);
  sss_pka_to_mont(X, &ctx);
  sss_pka_mont_mul(T, X, X, &ctx);
  sss_pka_mont_mul(T, T, X, &ctx);
  sss_pka_write_operand(A, c->a, 32);
  sss_pka_to_mont(A, &ctx);
  sss_pka_mont_mul(A, A, X, &ctx);
  sss_pka_add(T, T, A, &ctx);
  sss_pka_write_operand(B, c->b, 32);
  sss_pka_to_mont(B, &ctx);
  sss_pka_add(T, T, B, &ctx);
  sss_pka_normalise(T, &ctx);
  sss_pka_from_mont(T, &ctx);
  sss_pka_normalise(T, &ctx);
  sss_pka_read_operand(T, rhs, 32);
  return sss_ct_compare(lhs, rhs, 32) == 0;
}

// The acceptance rule of the counter-based derivations: a candidate at most
// n - 2 becomes candidate + 1; the counter may not reach 255.
enum class accept { kDone, kRetry, kExhausted };
accept take_candidate(uint8_t *cand, const sss_ec_curve *c, uint32_t counter) {
  // The counter is tested before the candidate, so the candidate that belongs to 255 is discarded
  // even if it is in range. This bounds the retry loops and keeps a one-byte counter from wrapping
  // and repeating itself.
  if (counter == 255) return accept::kExhausted;
  // A candidate of 0 becomes 1 and n - 2 becomes n - 1, while n - 1 and above are retried.
  // Reducing modulo n instead would favour small scalars.
  if (sss_ct_compare(cand, c->n_minus_2, c->elem_len) > 0) return accept::kRetry;
  sss_be_increment(cand, c->elem_len);
  return accept::kDone;
}

// sss_ec_compute_pubkey: the public key of a given or hardware-bound key.
int ec_compute_pubkey(uint8_t *pub, size_t pub_len, const uint8_t *priv, size_t priv_len,
                      uint32_t key_type, size_t elem_len) {
  const sss_ec_curve *c = sss_ec_curve_get(elem_len);
  // Unlike the P-256 key pair helper, this wants an exact output length of x followed by y, 64 or
  // 96 bytes.
  if (!pub || !c || !is_buf_u32_aligned(pub, pub_len) || pub_len != 2 * elem_len)
    return ERR_INVALID_ARGS;
  const size_t L = elem_len;
  alignas(4) uint8_t d[48];
  alignas(4) uint8_t rnd[48];
  int rc = 0;
  // A hardware-bound key is requested with a null pointer and zero length. The same key type with
  // a key buffer falls into the next branch and is refused there, so a supplied key is never
  // silently ignored.
  if (key_type == SSS_EC_KEY_HW && !priv && priv_len == 0) {
    rc = L == 32 ? sss_ec_p256_derive_hw_key(d, 32) : derive_p384_hw_key(d, 48);
    // The derivations can yield 1 or n - 1, but the range accepted here is [2, n - 2]. Those two
    // values would give G or -G, which the checks on the result reject as well.
    if (rc || !sss_ec_scalar_in_range(d, L)) rc = ERR_BAD_STATE;
  } else if (key_type == SSS_EC_KEY_GIVEN || key_type == SSS_EC_KEY_HW) {
    if (key_type != SSS_EC_KEY_GIVEN || !priv || !is_buf_u32_aligned(priv, priv_len) ||
        priv_len != L || !sss_ec_scalar_in_range(priv, L))
      rc = ERR_INVALID_ARGS;
    else
      memcpy(d, priv, L);
  } else {
    rc = ERR_INVALID_ARGS;
  }
  // A fresh random value accompanies each scalar multiplication; if it can't be had, the private
  // scalar is not sent to the accelerator at all.
  if (rc == 0 && rng(rnd, L) != (int)L) rc = ERR_BAD_STATE;
  if (rc == 0) {
    sss_pka_mod_ctx ctx;
    sss_pka_set_size(L);
    sss_pka_set_modulus(&ctx, 0, c->p, L, 1, c->rr_p, L, kModeParam);
    // Consecutive slots form the input of the multiplication: random value in 2, scalar in 3,
    // point in 4 and 5. The result comes back as x in slot 6 and y in slot 7.
    sss_pka_write_operand(2, rnd, L);
    sss_pka_write_operand(3, d, L);
    sss_pka_write_operand(4, c->gx_r, L);
    sss_pka_write_operand(5, c->gy_r, L);
    sss_pka_scalar_mul(6, 3, &ctx);
    sss_pka_from_mont(6, &ctx);
    sss_pka_from_mont(7, &ctx);
    sss_pka_normalise(6, &ctx);
    sss_pka_normalise(7, &ctx);
    sss_pka_read_operand(6, pub, L);
    sss_pka_read_operand(7, pub + L, L);
    // For a scalar in [2, n - 2] a correct result has both coordinates below p and is neither
    // infinity, G nor -G, so a hit here means that the multiplication did not give a valid key.
    if (sss_ct_compare(pub, c->p, L) >= 0 || sss_ct_compare(pub + L, c->p, L) >= 0 ||
        !sss_buf_is_nonzero(pub, 2 * L) || sss_ct_compare(pub, c->g, 2 * L) == 0 ||
        sss_ct_compare(pub, c->neg_g, 2 * L) == 0)
      rc = ERR_INVALID_ARGS;
  }
  // Reached on success and failure alike, so the copy of the private key does not stay on the
  // stack.
  secure_wipe(d, sizeof(d));
  secure_wipe(rnd, sizeof(rnd));
  return rc;
}

// Bad pointers are caught by the assertions, short buffers by an error code. Longer buffers are
// accepted, and only the first 32 bytes of priv and 64 bytes of pub are written.
int sss_p256_gen_pair_helper(uint8_t *priv, size_t priv_len, uint8_t *pub, size_t pub_len) {
  DASSERT_TEXT(priv && is_buf_u32_aligned(priv, priv_len),
               "private_key && is_buf_u32_aligned(private_key, private_key_len)", "crypto-ecdh",
               "sss_p256_gen_pair_helper");
  if (priv_len < 32) return ERR_INVALID_ARGS;
  DASSERT_TEXT(pub && is_buf_u32_aligned(pub, pub_len),
               "public_key && is_buf_u32_aligned(public_key, public_key_len)", "crypto-ecdh",
               "sss_p256_gen_pair_helper");
  if (pub_len < 64) return ERR_INVALID_ARGS;
  const sss_ec_curve *c = &kP256;
  int rc = sss_ec_random_scalar(priv, c);
  if (rc) return rc;
  alignas(4) uint8_t rnd[32];
  if (rng(rnd, 32) != 32) {
    // The scalar is already in the caller's buffer at this point, so it is wiped to keep a failed
    // call from leaving a usable private key without its public half.
    secure_wipe(priv, 32);
    return ERR_BAD_STATE;
  }
  sss_pka_mod_ctx ctx;
  sss_pka_set_size(32);
  sss_pka_set_modulus(&ctx, 0, c->p, 32, 1, c->rr_p, 32, kModeParam);
  // Same relative layout as in ec_compute_pubkey, shifted up by one slot: random value, scalar, x,
  // y, with the result in slots 7 and 8.
  sss_pka_write_operand(3, rnd, 32);
  sss_pka_write_operand(4, priv, 32);
  sss_pka_write_operand(5, c->gx_r, 32);
  sss_pka_write_operand(6, c->gy_r, 32);
  sss_pka_scalar_mul(7, 4, &ctx);
  sss_pka_from_mont(7, &ctx);
  sss_pka_normalise(7, &ctx);
  sss_pka_from_mont(8, &ctx);
  sss_pka_normalise(8, &ctx);
  sss_pka_read_operand(7, pub, 32);
  sss_pka_read_operand(8, pub + 32, 32);
  secure_wipe(rnd, sizeof(rnd));
  return 0;
}

int sss_ecdh_p256_validate_inputs(uint8_t *shr, size_t shr_len, const uint8_t *prv,
                                  size_t prv_len, uint32_t key_type, const uint8_t *pub,
                                  size_t pub_len) {
  DASSERT_TEXT(shr && is_buf_u32_aligned(shr, shr_len), "shr && is_buf_u32_aligned(shr, shr_len)",
               "crypto-ecdh", "sss_ecdh_p256_validate_inputs");
  if (shr_len < 32) return ERR_INVALID_ARGS;
  DASSERT_TEXT(pub && is_buf_u32_aligned(pub, pub_len), "pub && is_buf_u32_aligned(pub, pub_len)",
               "crypto-ecdh", "sss_ecdh_p256_validate_inputs");
  if ((key_type != SSS_EC_KEY_GIVEN && key_type != SSS_EC_KEY_HW) || pub_len != 64)
    return ERR_INVALID_ARGS;
  if (key_type == SSS_EC_KEY_HW) {
    // A hardware key must come without key material; a stray pointer or length is an error.
    if (prv || prv_len) return ERR_INVALID_ARGS;
  } else {
    DASSERT_TEXT(prv && is_buf_u32_aligned(prv, prv_len),
                 "prv_mat && is_buf_u32_aligned(prv_mat, prv_mat_len)", "crypto-ecdh",
                 "sss_ecdh_p256_validate_inputs");
    if (prv_len != 32) return ERR_INVALID_ARGS;
  }
  const sss_ec_curve *c = &kP256;
  // The range checks have to come before the curve equation, which only sees the coordinates
  // modulo p and would accept an unreduced encoding of a valid point.
  if (!sss_buf_is_nonzero(pub, 64) || sss_ct_compare(pub, c->p, 32) >= 0 ||
      sss_ct_compare(pub + 32, c->p, 32) >= 0)
    return ERR_INVALID_ARGS;
  // Multiplying a point of another curve by the private scalar could leak the scalar through the
  // result, so the peer's point must satisfy the P-256 equation before any key is used.
  if (!p256_on_curve(c, pub)) return ERR_INVALID_ARGS;
  return 0;
}

int sss_ecdh_p256_compute(uint8_t *shr, size_t shr_len, const uint8_t *prv, size_t prv_len,
                          uint32_t key_type, const uint8_t *pub, size_t pub_len) {
  int rc = sss_ecdh_p256_validate_inputs(shr, shr_len, prv, prv_len, key_type, pub, pub_len);
  if (rc) return ERR_INVALID_ARGS;
  const sss_ec_curve *c = &kP256;
  alignas(4) uint8_t d[32];
  alignas(4) uint8_t rnd[32];
  alignas(4) uint8_t y[32];
  if (key_type == SSS_EC_KEY_GIVEN) {
    memcpy(d, prv, 32);
    // Only a scalar in [1, n - 1] gives a shared point other than infinity.
    if (!sss_buf_is_nonzero(d, 32) || sss_ct_compare(d, c->n, 32) >= 0) rc = ERR_INVALID_ARGS;
  } else if (sss_ec_p256_derive_hw_key(d, 32)) {
    rc = ERR_BAD_STATE;
  }
  if (rc == 0 && rng(rnd, 32) != 32) rc = ERR_BAD_STATE;
  if (rc == 0) {
    // The size and modulus are loaded anew even though the curve check used the same ones; this
    // context is local, and sss_pka_set_modulus also makes the first command announce the modulus
    // again.
    sss_pka_mod_ctx ctx;
    sss_pka_set_size(32);
    sss_pka_set_modulus(&ctx, 0, c->p, 32, 1, c->rr_p, 32, kModeParam);
    sss_pka_write_operand(3, rnd, 32);
    sss_pka_write_operand(4, d, 32);
    sss_pka_write_operand(5, pub, 32);
    sss_pka_write_operand(6, pub + 32, 32);
    // The peer's coordinates arrive as plain integers, while the multiplication works on
    // Montgomery values. The generator skips this step because its stored form is converted in
    // advance.
    sss_pka_to_mont(5, &ctx);
    sss_pka_to_mont(6, &ctx);
    sss_pka_scalar_mul(7, 4, &ctx);
    sss_pka_from_mont(7, &ctx);
    sss_pka_normalise(7, &ctx);
    sss_pka_from_mont(8, &ctx);
    sss_pka_normalise(8, &ctx);
    sss_pka_read_operand(7, shr, 32);
    // Only x is the shared secret. The y coordinate is read just to recognise infinity, since x =
    // 0 with a non-zero y is not treated as infinity; it is wiped below with the other
    // temporaries.
    sss_pka_read_operand(8, y, 32);
    // (0, 0) is not on the curve: it is how the accelerator reports the
    // point at infinity, which is no shared secret.
    if (!sss_buf_is_nonzero(shr, 32) && !sss_buf_is_nonzero(y, 32)) {
      DLOG("ECDH result is the point at infinity\n");
      rc = ERR_INVALID_ARGS;
    }
    if (rc) secure_wipe(shr, 32);
  }
  secure_wipe(d, sizeof(d));
  secure_wipe(rnd, sizeof(rnd));
  secure_wipe(y, sizeof(y));
  return rc;
}

}  // namespace

// The element length in bytes selects the curve; any other length gives a null pointer, which
// callers must test.
const sss_ec_curve *sss_ec_curve_get(size_t elem_len) {
  if (elem_len == 32) return &kP256;
  if (elem_len == 48) return &kP384;
  return nullptr;
}

// Every length other than 32 selects the P-384 setting, so callers must pass only 32 or 48.
void sss_pka_set_size(size_t elem_len) { sss_write(PKA_SFR0, elem_len == 32 ? 0x700 : 0x501); }

void sss_pka_write_operand(uint32_t slot, const uint8_t *bytes, size_t len) {
  DASSERT_TEXT(len % 4 == 0 && len <= 4 * kCurveSlotWords, "len % 4 == 0 && len <= 72", "pka",
               "sss_pka_write_operand");
  uint32_t base = curve_slot(slot);
  uint32_t words = (uint32_t)(len / 4);
  // Reverses the word order: the buffer is big-endian, the slot holds the least significant word
  // first. For 32 bytes, word 0 comes from bytes 28 to 31 and word 7 from bytes 0 to 3.
  for (uint32_t k = 0; k < words; k++) sss_write(base + 4 * k, sss_be32(bytes + len - 4 * (k + 1)));
  // Clears the rest of the slot, words 8 to 17 for a 32-byte operand; otherwise the high words of
  // an earlier, longer value would become part of this one.
  for (uint32_t k = words; k < kCurveSlotWords; k++) sss_write(base + 4 * k, 0);
  // Read-modify-write that drops only this slot's bit and leaves the other slots' bits alone. The
  // shift needs a slot number below 32.
  sss_write(PKA_SFR4, sss_read(PKA_SFR4) & ~(1u << slot));
}

// Inverse of sss_pka_write_operand, returning only the low len bytes of the slot. Results should
// be normalised first, as anything in higher words is dropped. The length must be a multiple of 4,
// or the leading bytes of out stay unwritten.
void sss_pka_read_operand(uint32_t slot, uint8_t *out, size_t len) {
  uint32_t base = curve_slot(slot);
  for (uint32_t k = 0; k < len / 4; k++) sss_put_be32(out + len - 4 * (k + 1), sss_read(base + 4 * k));
}

// The context records slot numbers, not values, so it stays usable only as long as both slots keep
// the modulus and rr, which is R^2 modulo that modulus.
void sss_pka_set_modulus(sss_pka_mod_ctx *ctx, uint32_t mod_slot, const uint8_t *modulus,
                         size_t mod_len, uint32_t rr_slot, const uint8_t *rr, size_t rr_len,
                         uint32_t param) {
  sss_pka_write_operand(mod_slot, modulus, mod_len);
  sss_pka_write_operand(rr_slot, rr, rr_len);
  *ctx = {mod_slot, rr_slot, param};
  // Forces the next command to announce the modulus, even when the new one sits in the same slot
  // as the old one.
  sss_pka_mod_cache = -1;
}

// Montgomery product: d = a b / R mod m. If a and b are in Montgomery form, so is d.
void sss_pka_mont_mul(uint32_t d, uint32_t a, uint32_t b, const sss_pka_mod_ctx *ctx) {
  pka_command(ctx, selection(d, ctx->mod_slot, b, a), PKA_MONT_MUL);
}
// Multiplying by R^2 gives d R^2 / R = d R, the Montgomery form, in place.
void sss_pka_to_mont(uint32_t d, const sss_pka_mod_ctx *ctx) {
  pka_command(ctx, selection(d, ctx->mod_slot, ctx->rr_slot, d), PKA_MONT_MUL);
}
void sss_pka_from_mont(uint32_t d, const sss_pka_mod_ctx *ctx) {
  pka_command(ctx, selection(d, ctx->mod_slot, 0, d), PKA_FROM_MONT);
}
void sss_pka_add(uint32_t d, uint32_t a, uint32_t b, const sss_pka_mod_ctx *ctx) {
  pka_command(ctx, selection(d, ctx->mod_slot, b, a), PKA_ADD);
}
// Adds the modulus to d modulo itself, which keeps the residue and uses the adder's reduction to
// bring the value into its final range. Callers do this before reading a result or comparing it.
void sss_pka_normalise(uint32_t d, const sss_pka_mod_ctx *ctx) {
  pka_command(ctx, selection(d, ctx->mod_slot, ctx->mod_slot, d), PKA_ADD);
}
void sss_pka_exp(uint32_t d, uint32_t a, uint32_t e, const sss_pka_mod_ctx *ctx) {
  pka_command(ctx, selection(d, ctx->mod_slot, e, a), PKA_EXP);
}
// Takes the same operands as sss_pka_exp and differs only in the command code.
void sss_pka_exp_secret(uint32_t d, uint32_t a, uint32_t e, const sss_pka_mod_ctx *ctx) {
  pka_command(ctx, selection(d, ctx->mod_slot, e, a), PKA_EXP_SECRET);
}
// The selection names just the result slot d and the scalar slot k. By the convention of the
// callers here, k - 1 holds a random value, k + 1 and k + 2 the point in Montgomery form, and the
// result occupies d and d + 1. The result is still in Montgomery form.
void sss_pka_scalar_mul(uint32_t d, uint32_t k, const sss_pka_mod_ctx *ctx) {
  sss_write(PKA_SFR2, selection(d, ctx->mod_slot, 0, k));
  sss_write(PKA_SFR3, (ctx->param << 16) + 0x2200);
  sss_write(PKA_SFR6, kSingleScalarSfr6);
  pka_start(ctx, PKA_SCALAR_MUL);
}
// The slots are fixed at 10, 7 and 4, so the caller must have laid out its operands to match.
// PKA_SFR6 is set to 0 explicitly, because sss_pka_scalar_mul leaves another value there.
void sss_pka_double_scalar_mul(const sss_pka_mod_ctx *ctx) {
  sss_write(PKA_SFR2, selection(10, ctx->mod_slot, 7, 4));
  sss_write(PKA_SFR3, (ctx->param << 16) + 0x2200);
  sss_write(PKA_SFR6, 0);
  pka_start(ctx, PKA_DOUBLE_SCALAR_MUL);
}

// Returns the difference of the first unequal bytes, hence a big-endian ordering between -255 and
// 255, or 0 for equal or empty buffers. All len bytes are visited with no data-dependent branch,
// so timing does not show where they differ. For {1, 5} and {1, 7} the first byte leaves found at
// 0, the second gives -2.
int16_t sss_ct_compare(const uint8_t *a, const uint8_t *b, size_t len) {
  int32_t result = 0;
  uint32_t found = 0;
  for (size_t i = 0; i < len; i++) {
    int32_t diff = (int32_t)a[i] - (int32_t)b[i];
    // take: all ones at the first non-zero difference, else zero.
    uint32_t nonzero = (uint32_t)(diff | -diff) >> 31;
    uint32_t take = ~found & (0u - nonzero);
    result |= (int32_t)((uint32_t)diff & take);
    found |= take;
  }
  return (int16_t)result;
}

// The carry passes through all bytes with no early exit, so timing does not depend on the value:
// {0x00, 0xff} becomes {0x01, 0x00}. A buffer full of 0xff would wrap to zero, which the callers
// here rule out by checking against n - 2 first.
void sss_be_increment(uint8_t *buf, size_t len) {
  uint32_t carry = 1;
  for (size_t i = len; i-- > 0;) {
    uint32_t v = buf[i] + carry;
    buf[i] = (uint8_t)v;
    carry = v >> 8;
  }
}

// Gives -1 for non-zero and 0 for all zero or empty, so test it for truth and not against 1. An
// accumulated byte of 1 yields (1 + 255) >> 8 = 1, while 0 yields 255 >> 8 = 0.
int sss_buf_is_nonzero(const uint8_t *buf, size_t len) {
  uint8_t acc = 0;
  for (size_t i = 0; i < len; i++) acc |= buf[i];
  return -(int)((uint32_t)(acc + 0xff) >> 8);
}

bool sss_ec_scalar_in_range(const uint8_t *d, size_t elem_len) {
  const sss_ec_curve *c = sss_ec_curve_get(elem_len);
  if (!c) return false;
  uint8_t two[48] = {};
  two[elem_len - 1] = 2;
  // Accepts [2, n - 2]. The single & evaluates both comparisons, so timing does not tell which
  // bound failed.
  return (sss_ct_compare(d, two, elem_len) >= 0) & (sss_ct_compare(d, c->n_minus_2, elem_len) <= 0);
}

int sss_ec_random_scalar(uint8_t *out, const sss_ec_curve *c) {
  size_t L = c->elem_len;
  do {
    if (rng(out, L) != (int)L) {
      secure_wipe(out, L);
      return ERR_BAD_STATE;
    }
  } while (sss_ct_compare(out, c->n_minus_2, L) > 0);
  sss_be_increment(out, L);
  return 0;
}

int crypto_p256_gen_pair(uint8_t *priv, size_t priv_len, uint8_t *pub, size_t pub_len) {
  // The helper is evaluated as the argument, so its work and its wiping are finished before
  // sss_pka_reset_after runs. The other wrappers below rely on the same order.
  return sss_pka_reset_after(sss_p256_gen_pair_helper(priv, priv_len, pub, pub_len));
}

int crypto_ec_p256_compute_pubkey(uint8_t *pub, size_t pub_len, const uint8_t *priv,
                                  size_t priv_len, uint32_t key_type) {
  return sss_pka_reset_after(ec_compute_pubkey(pub, pub_len, priv, priv_len, key_type, 32));
}

int crypto_ec_p384_compute_pubkey(uint8_t *pub, size_t pub_len, const uint8_t *priv,
                                  size_t priv_len, uint32_t key_type) {
  return sss_pka_reset_after(ec_compute_pubkey(pub, pub_len, priv, priv_len, key_type, 48));
}

int crypto_ecdh_p256_compute_secret(uint8_t *shr, size_t shr_len, const uint8_t *prv,
                                    size_t prv_len, uint32_t key_type, const uint8_t *pub,
                                    size_t pub_len) {
  return sss_pka_reset_after(sss_ecdh_p256_compute(shr, shr_len, prv, prv_len, key_type, pub, pub_len));
}

int sss_ec_p256_derive_hw_key(uint8_t *priv, size_t priv_len) {
  DASSERT_TEXT(priv && is_buf_u32_aligned(priv, priv_len),
               "private_key && is_buf_u32_aligned(private_key, private_key_len)", "crypto-ecdsa",
               "sss_ec_p256_derive_hw_key");
  if (priv_len != 32) return ERR_INVALID_ARGS;
  // The size of 17 includes the terminating zero, which is passed along as part of the label.
  // Changing the label, its length or the layout of deriv would change the key of every device.
  alignas(4) static const uint8_t kLabel[17] = "ECDH P256 HW KEY";
  alignas(4) uint8_t deriv[60];
  int rc = ERR_BAD_STATE;
  // The counter starts at 1 and sits in the first byte of an otherwise zero block. The same device
  // therefore repeats the same rejections and arrives at the same key each time. priv doubles as
  // the candidate buffer.
  for (uint32_t c = 1;; c++) {
    memset(deriv, 0, sizeof(deriv));
    deriv[0] = (uint8_t)c;
    if (sss_hmac_sha256(priv, 32, deriv, sizeof(deriv), SSS_KEY_TYPE_KM, kLabel, sizeof(kLabel),
                        false) < 0) {
      rc = ERR_BAD_STATE;
      break;
    }
    accept a = take_candidate(priv, &kP256, c);
    if (a == accept::kRetry) continue;
    rc = a == accept::kDone ? 0 : ERR_BAD_STATE;
    break;
  }
  // The key slot is cleared on every way out of the loop. A failure to clear overrides success,
  // and the wipe after it then withdraws the finished key as well.
  int crc = sss_hash_clear_key(SSS_KEY_TYPE_KM);
  if (crc) rc = crc;
  if (rc) secure_wipe(priv, priv_len);
  return rc;
}

int derive_p384_hw_key(uint8_t *priv, size_t priv_len) {
  if (priv_len != 48) return ERR_INVALID_ARGS;
  alignas(4) static const uint8_t kLabel[15] = "EC P384 HW KEY";
  alignas(4) uint8_t info[63];
  // The label is loaded once and each round only expands with a new counter. If loading fails, the
  // loop is skipped, but the clearing and wiping below still run.
  int rc = sss_hmac_sha512_load_key(kLabel, sizeof(kLabel), SSS_KEY_TYPE_KM);
  for (uint32_t c = 1; rc == 0; c++) {
    memset(info, 0, sizeof(info));
    info[0] = (uint8_t)c;
    int n = sss_hkdf_sha512_expand(priv, 48, info, sizeof(info), SSS_KEY_TYPE_KM, false);
    if (n < 0) {
      rc = n;
      break;
    }
    accept a = take_candidate(priv, &kP384, c);
    if (a == accept::kRetry) continue;
    rc = a == accept::kDone ? 0 : ERR_BAD_STATE;
    break;
  }
  int crc = sss_hash_clear_key(SSS_KEY_TYPE_KM);
  if (crc) rc = crc;
  if (rc) secure_wipe(priv, priv_len);
  return rc;
}

int crypto_ec_p384_derive_private_key(uint8_t *priv, size_t priv_len, const uint8_t *seed,
                                      size_t seed_len) {
  if (!priv || priv_len != 48 || !seed || seed_len < 24) return ERR_INVALID_ARGS;
  alignas(4) uint8_t prk[SSS_SHA512_SIZE];
  uint8_t counter = 0;
  int rc = 0;
  // HKDF extract with an empty salt turns the seed into a pseudorandom key, which is then loaded
  // for the expand steps. The result depends on the seed alone.
  if (sss_hmac_sha512(prk, sizeof(prk), nullptr, 0, seed, seed_len, false) != 0 ||
      sss_hmac_sha512_load_key(prk, sizeof(prk), SSS_KEY_TYPE_RAW) != 0)
    rc = ERR_BAD_STATE;
  while (rc == 0) {
    // Four bytes keep the buffer word-aligned, but only the first, the counter, is passed as info.
    alignas(4) uint8_t info[4] = {counter, 0, 0, 0};
    if (sss_hkdf_sha512_expand(priv, 48, info, 1, SSS_KEY_TYPE_RAW, false) != 48) {
      rc = ERR_BAD_STATE;
      break;
    }
    // Incremented before the check, so info starts at 0 while take_candidate sees 1. Info bytes 0
    // to 253 can yield a key; byte 254 reaches 255 and ends the search.
    counter++;
    accept a = take_candidate(priv, &kP384, counter);
    if (a == accept::kRetry) continue;
    rc = a == accept::kDone ? 0 : ERR_BAD_STATE;
    break;
  }
  secure_wipe(prk, sizeof(prk));
  secure_wipe(&counter, sizeof(counter));
  // Runs even if extract or loading failed, and comes before the wipe so that a failed clear also
  // discards the derived key.
  if (sss_hash_clear_key(SSS_KEY_TYPE_RAW)) rc = ERR_BAD_STATE;
  if (rc) secure_wipe(priv, priv_len);
  return rc;
}
