#pragma once

// tessaroc: the boot certificate chain service on
// "com.ostrell.keslin.tessaroc". One request, one reply; each request goes to
// one of three back ends chosen from the kernel's configuration flags: the
// software chain (swbcc), the chain rooted in the coprocessor (tessaroc_zel)
// or the encrypt-and-sign path (tessaroc_iecs).

#include <stddef.h>
#include <stdint.h>

#include "kipc/ipc_types.h"
#include "kipc/kipc.h"
#include "dice.h"
#include "zel_dice_artifacts.h"

#define TESSAROC_PORT "com.ostrell.keslin.tessaroc"
#define TESSAROC_MAX_MSG_SIZE 3084u

enum : uint32_t {
  TESSAROC_CMD_SIGN_DATA = 2,
  TESSAROC_CMD_GET_BCC = 4,
  TESSAROC_CMD_GET_DICE_ARTIFACTS = 6,
  TESSAROC_CMD_NS_DEPRIVILEGE = 8,
  TESSAROC_CMD_RESP_BIT = 1,
};

struct tessaroc_req_hdr {
  uint32_t cmd;
  uint32_t test_mode;
  uint64_t context;
};
struct tessaroc_sign_data_hdr {
  int16_t algorithm;  // a COSE algorithm id
  uint16_t data_size;
  uint32_t aad_size;
};
struct tessaroc_rsp_hdr {
  uint32_t cmd;
  int32_t status;
  uint32_t payload_size;
};
static_assert(sizeof(tessaroc_req_hdr) == 16 && sizeof(tessaroc_sign_data_hdr) == 8 &&
                  sizeof(tessaroc_rsp_hdr) == 12,
              "tessaroc wire headers");

#define TESSAROC_MAX_DATA_SIZE 2048u
#define TESSAROC_MAX_AAD_SIZE 512u
#define TESSAROC_REQ_BUF_SIZE \
  (sizeof(tessaroc_req_hdr) + sizeof(tessaroc_sign_data_hdr) + TESSAROC_MAX_DATA_SIZE + \
   TESSAROC_MAX_AAD_SIZE)
#define TESSAROC_MAX_PAYLOAD_SIZE 3072u
static_assert(TESSAROC_REQ_BUF_SIZE == 2584, "request buffer");
static_assert(sizeof(tessaroc_rsp_hdr) + TESSAROC_MAX_PAYLOAD_SIZE == TESSAROC_MAX_MSG_SIZE,
              "reply buffer");

// The kernel configuration flags that choose the back end.
#define USE_IECS_FOR_YQP 12u
#define USE_ZEL_FOR_YQP 14u

// The back-end table. init/close/ns_deprivilege are the software chain's;
// sign_key, get_bcc and get_dice_artifacts the selectors.
struct tessaroc_ops {
  int (*init)(void **session, const uuid_t *peer);
  void (*close)(void *session);
  int (*sign_key)(void *session, uint32_t test_mode, int64_t algorithm, const uint8_t *data,
                  size_t data_size, const uint8_t *aad, size_t aad_size, uint8_t *out,
                  size_t capacity, size_t *out_len);
  int (*get_bcc)(void *session, uint32_t test_mode, uint8_t *out, size_t capacity,
                 size_t *out_len);
  int (*get_dice_artifacts)(void *session, uint64_t context, uint8_t *out, size_t capacity,
                            size_t *out_len);
  int (*ns_deprivilege)(void);
};

// The service front end ("srv"): checks the table, remembers it and adds the
// port (one channel at a time).
int tessaroc_srv_init(struct kipc_hset *hset, const struct tessaroc_ops *ops);

// Back-end selection.
extern const struct tessaroc_ops tessaroc_server_ops;
int tessaroc_server_sign_key(void *session, uint32_t test_mode, int64_t algorithm,
                             const uint8_t *data, size_t data_size, const uint8_t *aad,
                             size_t aad_size, uint8_t *out, size_t capacity, size_t *out_len);
int tessaroc_server_get_bcc(void *session, uint32_t test_mode, uint8_t *out, size_t capacity,
                            size_t *out_len);
int tessaroc_server_get_dice_artifacts(void *session, uint64_t context, uint8_t *out,
                                       size_t capacity, size_t *out_len);

// The coprocessor's artifacts, fetched once at start-up; valid only when the
// fetch succeeded.
extern struct zel_dice_artifacts tessaroc_zel_artifacts;
extern bool tessaroc_zel_artifacts_valid;

// Start-up (main without the event loop): the handle set, the fetch when
// flag 14 is set or unreadable, the software chain's setup and the port.
// 0 and *hset, or the code that ends the app.
int tessaroc_start(struct kipc_hset **hset);

// --- The software chain (swbcc.cc) ---

#define BCC_TOTAL_SIZE 195u
#define DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE 71u
#define MAC_SIGN1_SIZE 106u

int tessaroc_setup_otp(void);
int swbcc_glob_init(const uint8_t frs[64], const uint8_t code_hash[64],
                    const uint8_t auth_hash[64], const struct dice_config_desc *desc);
int swbcc_init(void **session, const uuid_t *peer);
void swbcc_close(void *session);
int swbcc_ns_deprivilege(void);
int swbcc_sign_key(void *session, uint32_t test_mode, int64_t algorithm, const uint8_t *data,
                   size_t data_size, const uint8_t *aad, size_t aad_size, uint8_t *out,
                   size_t capacity, size_t *out_len);
int swbcc_get_bcc(void *session, uint32_t test_mode, uint8_t *out, size_t capacity,
                  size_t *out_len);
int swbcc_get_dice_artifacts(void *session, uint64_t context, uint8_t *out, size_t capacity,
                             size_t *out_len);
// True for a session of the normal world (all-zero peer).
bool swbcc_session_is_ns(const void *session);

// --- The coprocessor-rooted chain (tessaroc_zel.cc) ---

#define ZEL_DICE_PORT "com.ostrell.keslin.zel.dice"
#define ZEL_DICE_CMD_GET_ARTIFACTS 1u
#define ZEL_DICE_RSP_HDR_SIZE 12u
#define ZEL_BCC_SIZE 1737u
#define NS_DICE_CERT_MAX 1024u

int zel_dice_get_artifacts(struct zel_dice_artifacts *out);
// 0 when the block can open a chain: the leaf scalar in [1, n - 1], the
// opening key on P-384 and every certificate a 4-element array.
int zel_dice_check_artifacts(const struct zel_dice_artifacts *a);
int tessaroc_zel_get_bcc(const struct zel_dice_artifacts *a, uint8_t *out, size_t capacity);
int tessaroc_zel_sign_key(const struct zel_dice_artifacts *a, const uint8_t *data,
                          size_t data_size, const uint8_t *aad, size_t aad_size, uint8_t *out,
                          size_t capacity, size_t *out_len);

struct ns_dice_record {
  uint8_t parent_pub_key[96];
  uint8_t parent_cert[ZEL_DICE_CERT_COUNT][ZEL_DICE_CERT_SIZE];
  uint8_t cert[NS_DICE_CERT_MAX];
  size_t cert_len;
  uint8_t next_cdi_attest[32];
  uint8_t next_cdi_seal[32];
};
int tz_dice_derive_layer(const struct zel_dice_artifacts *a, struct ns_dice_record *rec);
int format_ns_bcc(const struct zel_dice_artifacts *a, uint8_t *out, size_t capacity,
                  size_t *out_len);

// --- The encrypt-and-sign path (tessaroc_iecs.cc) ---

#define HWIECS_PORT "com.ostrell.keslin.hwiecs"
#define ZEL_YQP_PORT "com.ostrell.keslin.zel.yqp"
#define IECS_CMD_ENCRYPT_SIGN 2u
#define IECS_REQ_HDR_SIZE 160u
#define IECS_RSP_HDR_SIZE 16u
#define IECS_MAX_PAYLOAD 2048u
#define IECS_MAC_KEY_SIZE 32u
#define IECS_MAC_CRYPTOGRAM_SIZE 220u
#define IECS_MAC_OUTPUT_SIZE 227u
#define IECS_MAC_PREFIX_SIZE 7u
#define IECS_AAD_SCRATCH_SIZE 512u
#define YQP_OP_GET_SIGNED_DOVA_AR_COUNTER 6u
#define YQP_SIGNED_COUNTER_HDR_SIZE 24u
#define SIGNED_COUNTER_MIN_CAPACITY 160u
#define SIGNED_COUNTER_PART1_BUF 20u

int iecs_sign_mac(const uint8_t *mac_key, const uint8_t *aad, size_t aad_size, uint8_t *out,
                  size_t capacity, size_t *out_len);
int iecs_encrypt_sign(const uint8_t *recipient_pub, const uint8_t *private_key,
                      const uint8_t *payload, size_t payload_len, uint8_t *out, size_t capacity,
                      size_t *out_len);
int zel_yqp_get_signed_counter(uint8_t *part1, size_t *part1_len, uint8_t *part2,
                               size_t *part2_len);
