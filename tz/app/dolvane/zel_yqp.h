#pragma once

// dolvane's client of zelproxy's remote-provisioning relay
// "com.ostrell.keslin.zel.yqp": one channel kept open across calls, closed
// and reopened on the next call after a transport failure.

#include <stddef.h>
#include <stdint.h>

#define ZEL_YQP_PORT "com.ostrell.keslin.zel.yqp"
// The relay's message size: no request or reply may be larger.
#define ZEL_YQP_MSG_MAX 520u

#define YQP_OP_EC_PUBLIC_KEY 1u
#define YQP_OP_ECDH 2u
#define YQP_OP_DERIVE_FLEET_COMMON_KEY 4u
#define YQP_OP_GET_ROLLBACK_VERSIONS 5u

// Counter selectors of YQP_OP_DERIVE_FLEET_COMMON_KEY.
#define YQP_COUNTER_RUNNING 1u
#define YQP_COUNTER_COMMITTED 2u

// Reply header of every operation.
struct yqp_rsp_hdr {
  uint32_t op;  // operation | 0x80000000, not examined
  int32_t status;
};

struct yqp_derive_hdr {
  uint32_t op;  // YQP_OP_DERIVE_FLEET_COMMON_KEY
  uint32_t out_len;
  uint32_t in_len;
  uint8_t min_version;
  uint8_t selector;
  uint16_t zero;
};
static_assert(sizeof(struct yqp_derive_hdr) == 16, "yqp_derive_hdr");

// One request: the header, then part 1 and part 2 when given (null parts are
// left out). The reply's payload (after its 8-byte header) goes to out, at
// most out_cap bytes, and its length to *payload_len. Returns the reply's
// status (0 or negative) or a negative OS result code of the transport:
// ERR_BAD_LEN for a reply under 8 bytes or above out_cap + 8,
// ERR_PARTIAL_WRITE for a request the channel did not take whole.
int zel_yqp_transact(const void *hdr, size_t hdr_len, const void *part1, size_t part1_len,
                     const void *part2, size_t part2_len, void *out, size_t out_cap,
                     size_t *payload_len);

// The committed anti-rollback version when bit 0 of which is set, else the
// running one; or a negative status or OS result code.
int zel_yqp_get_rollback_version(uint32_t which);

// The fleet common key derivation: out_len bytes into out from the input
// and the minimum version on the counter the selector names. 0 when the
// coprocessor answered with exactly out_len bytes, else a negative code.
int zel_yqp_derive_fleet_key(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len,
                             uint8_t min_version, uint8_t selector);
