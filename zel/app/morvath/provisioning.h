#pragma once

// Provisioning on the OTP port: the key shared with the discrete chip
// (0x53) and the remote-provisioning operations (0x54).

#include <stdint.h>

#include "kipc/ipc_types.h"

#define QIV_PORT "com.ostrell.zel.qiv"
#define QIV_PSK_APP 0u
#define QIV_PSK_PARAMS 23u

enum yqp_op : uint32_t {
  YQP_OP_EC_PUBLIC_KEY = 1,
  YQP_OP_ECDH = 2,
  YQP_OP_DERIVE_LABEL = 3,
  YQP_OP_DERIVE_FLEET_COMMON_KEY = 4,
  YQP_OP_GET_ROLLBACK_VERSIONS = 5,
  YQP_OP_GET_SIGNED_DOVA_AR_COUNTER = 6,
};
#define YQP_BUF_SIZE 4096u

struct mbox_req;
struct mbox_rsp;

int provision_zel_qiv_psk(void);
int handle_yqp_provision_cmd(const struct mbox_req *req, struct mbox_rsp *rsp, handle_t mem);
int32_t get_boot_image_min_rollback(uint32_t source);
