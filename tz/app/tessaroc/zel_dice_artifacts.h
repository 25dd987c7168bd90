// The coprocessor's DICE artifacts block (1834 bytes), as its DICE service
// hands it to this app.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t ZEL_DICE_CERT_SIZE = 542;
inline constexpr size_t ZEL_DICE_CERT_COUNT = 3;

struct zel_dice_artifacts {
  uint8_t root_pub_key[96];  // x then y of the P-384 key that opens the chain
  uint8_t cert[ZEL_DICE_CERT_COUNT][ZEL_DICE_CERT_SIZE];  // COSE_Sign1 each
  uint8_t cdi_attest[32];
  uint8_t cdi_seal[32];
  uint8_t private_key[48];  // big-endian P-384 scalar of the third certificate's key
};

static_assert(sizeof(zel_dice_artifacts) == 1834, "zel_dice_artifacts size");
static_assert(offsetof(zel_dice_artifacts, cert) == 96, "zel_dice_artifacts cert");
static_assert(offsetof(zel_dice_artifacts, cdi_attest) == 1722, "zel_dice_artifacts cdi_attest");
static_assert(offsetof(zel_dice_artifacts, cdi_seal) == 1754, "zel_dice_artifacts cdi_seal");
static_assert(offsetof(zel_dice_artifacts, private_key) == 1786,
              "zel_dice_artifacts private_key");
