// "com.ostrell.keslin.hwrsa": RSAES-OAEP-SHA256 encryption and
// RSASSA-PKCS1-v1_5 SHA-256 verification on the engine's accelerator, all
// data inline. Statuses are OS result codes.
//
// Request: {cmd, 0, e, reserved, three {u64 offset, u64 length}} and the
// data items back to back from offset 64 (encrypt: pt, n, and ct_out at 8 of
// the reply; verify: n, hash, signature).

#define KLOG_TAG "hwrsa_srv"
#define KASSERT_SRC "hwrsa_srv"

#include <string.h>

#include "crypt_deploy.h"
#include "iecs.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "keslin/syscalls.h"
#include "services.h"
#include "sss.h"

#define HWRSA_PORT "com.ostrell.keslin.hwrsa"
// Both static buffers and the port's message limit use this one size, so raising it grows all
// three together.
#define HWRSA_MSG_MAX_SIZE 4096
#define HWRSA_CMD_ENCRYPT 2u
#define HWRSA_CMD_VERIFY 4u
// Four 32-bit words take 16 bytes and three 16-byte descriptors take 48, which makes 64. The first
// item present has to start exactly here.
#define HWRSA_HDR_SIZE 64
#define HWRSA_RSP_HDR_SIZE 8

static int hwrsa_on_message(const struct kipc_port *port, handle_t chan, void *ctx);

static const uuid_t hwrsa_crypt_client = MAIN_UUID_CRYPT_CLIENT;
static const uuid_t hwrsa_client = MAIN_UUID_HWRSA_CLIENT;
static const uuid_t *const hwrsa_allowed[] = {&hwrsa_crypt_client, &hwrsa_client};
// The 2 counts the entries of hwrsa_allowed, so the two have to change together.
static const struct kipc_port_acl hwrsa_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 2, hwrsa_allowed,
                                               nullptr};
static const struct kipc_port hwrsa_port = {HWRSA_PORT, HWRSA_MSG_MAX_SIZE, 1, &hwrsa_acl,
                                            nullptr};
static const struct kipc_srv_ops hwrsa_ops = {nullptr, hwrsa_on_message, nullptr, nullptr,
                                              nullptr};

// Shared by all channels and cleared for each message. Resolved items point straight into this
// buffer, so they are good only until the next message is received.
static uint8_t hwrsa_req[HWRSA_MSG_MAX_SIZE];
static uint8_t hwrsa_rsp[HWRSA_MSG_MAX_SIZE];

// A view into the request buffer, not a copy. An absent item has a null pointer and length 0.
struct hwrsa_item {
  const uint8_t *p;
  size_t len;
};

// ct points into hwrsa_rsp just past the reply header, and ct_len is the output length the caller
// declared in the third descriptor.
struct hwrsa_encrypt_args {
  hwrsa_item pt, n;
  uint32_t e;
  uint8_t *ct;
  size_t ct_len;
};

struct hwrsa_verify_args {
  hwrsa_item n;
  uint32_t e;
  hwrsa_item hash, sig;
};

static int hwrsa_encrypt(const hwrsa_encrypt_args *a) {
  // Plaintext is tested first, so when both are absent only pt_in is logged. An empty plaintext
  // counts as missing and is refused, although OAEP itself could encrypt one.
  const char *missing = !a->pt.len ? "pt_in" : !a->n.len ? "n_in" : nullptr;
  if (missing) {
    KLOG_TAGGED("hwrsa", "%s argument is missing\n", missing);
    return ERR_INVALID_ARGS;
  }
  if (a->e == 0) {
    KLOG_TAGGED("hwrsa", "e_in argument is zero\n");
    return ERR_INVALID_ARGS;
  }
  if (!a->ct_len) {
    KLOG_TAGGED("hwrsa", "ct_out argument is missing\n");
    return ERR_INVALID_ARGS;
  }
  // 128 to 512 bytes is 1024 to 4096 bits. This has to come before the plaintext check: n.len - 66
  // is unsigned and would wrap to a huge limit for a modulus under 66 bytes.
  if (a->n.len < 128 || a->n.len > 512) {
    KLOG_TAGGED("hwrsa", "Public Modulus n length is invalid\n");
    return ERR_INVALID_ARGS;
  }
  // OAEP with SHA-256 spends 2 * 32 + 2 = 66 bytes of the block, so a 256-byte modulus leaves room
  // for 190 bytes of plaintext and a 128-byte one for 62.
  if (a->pt.len > a->n.len - 66) {
    KLOG_TAGGED("hwrsa", "Plaintext too long to be accurately covered by encryption\n");
    return ERR_INVALID_ARGS;
  }
  // An RSA ciphertext is as long as the modulus, so a longer buffer is refused as well as a
  // shorter one. As ct_len was already held to the reply buffer's size, equality also keeps the
  // n.len bytes of output inside it.
  if (a->ct_len != a->n.len) {
    KLOG_TAGGED("hwrsa", "Ciphertext buffer not large enough to hold result.\n");
    return ERR_INVALID_ARGS;
  }
  int rc = crypto_rsaes_oaep_enc_sha256(a->e, a->n.p, a->n.len, a->pt.p, a->pt.len, a->ct,
                                        a->n.len);
  if (rc) KLOG_TAGGED("hwrsa", "encrypt failed: %d\n", rc);
  return rc;
}

// The verdict travels only in the returned status; no data item goes back. Of the hash and
// signature only the absence is tested here, and their lengths are passed on to the crypto call.
static int hwrsa_verify(const hwrsa_verify_args *a) {
  if (!a->n.len) {
    KLOG_TAGGED("hwrsa", "n_in argument is missing\n");
    return ERR_INVALID_ARGS;
  }
  if (a->e == 0) {
    KLOG_TAGGED("hwrsa", "e_in argument is zero\n");
    return ERR_INVALID_ARGS;
  }
  const char *missing = !a->hash.len ? "hash_in" : !a->sig.len ? "sign_in" : nullptr;
  if (missing) {
    KLOG_TAGGED("hwrsa", "%s argument is missing\n", missing);
    return ERR_INVALID_ARGS;
  }
  if (a->n.len < 128 || a->n.len > 512) {
    KLOG_TAGGED("hwrsa", "Public Modulus n length is invalid\n");
    return ERR_INVALID_ARGS;
  }
  int rc = crypto_rsassa_pkcs1_v1_5_verify_sha256(a->e, a->n.p, a->n.len, a->sig.p,
                                                  a->sig.len, a->hash.p, a->hash.len);
  if (rc) KLOG_TAGGED("hwrsa", "crypto_rsassa_pkcs1_v1_5_verify_sha256 failed %d\n", rc);
  return rc;
}

// Places the item of descriptor `desc` (an absent item has length 0): at
// *cursor exactly, ending within `limit`; moves the cursor to its end.
static int hwrsa_set_item(const uint8_t *desc, size_t *cursor, size_t limit, size_t *offset,
                          size_t *length) {
  uint64_t off = iecs_le64(desc), len = iecs_le64(desc + 8);
  *offset = *length = 0;
  // An absent item returns before its offset is looked at and leaves the cursor alone, so the next
  // item must start where the last present one ended.
  if (!len) return 0;
  // Demanding the exact offset rules out gaps, overlaps and items that reach back into the header.
  // With a 32-byte pt at 64 the cursor moves to 96, and n must then declare 96.
  if (off != *cursor) {
    KLOG("offset is not equal to the one specified by data_desc\n");
    return ERR_INVALID_ARGS;
  }
  // Without this, offset 64 with length 2^64 - 1 would sum to 63 and pass the limit check below.
  if (len > UINT64_MAX - off) {
    KLOG("the calculation of offset overflows\n");
    return ERR_INVALID_ARGS;
  }
  if (off + len > limit) {
    KLOG("offset (%zu) exceeds the maximum message size\n", (size_t)(off + len));
    return ERR_INVALID_ARGS;
  }
  *offset = off;
  *length = len;
  *cursor = off + len;
  return 0;
}

// Resolves the request's items; -8 after a "failed to set" line.
static int hwrsa_resolve(uint32_t cmd, size_t msg_len, hwrsa_item items[3], size_t *ct_len) {
  // Row 0 is encrypt and row 1 verify, in descriptor order; the names serve the log line only.
  static const char *const names[2][3] = {{"pt_in", "n_in", "ct_out"},
                                          {"n_in", "hash_in", "sign_in"}};
  bool encrypt = cmd == HWRSA_CMD_ENCRYPT;
  size_t cursor = HWRSA_HDR_SIZE;
  for (int i = 0; i < 3; i++) {
    // The descriptors lie at 16, 32 and 48.
    const uint8_t *desc = hwrsa_req + 16 + 16 * i;
    size_t off, len;
    int rc;
    // ct_out describes the reply, not the request, so it gets a cursor of its own starting at 8
    // and the reply buffer as its limit. At most 4096 - 8 = 4088 bytes can be declared, and
    // items[2] keeps the caller's zeros.
    if (encrypt && i == 2) {
      size_t out_cursor = HWRSA_RSP_HDR_SIZE;
      rc = hwrsa_set_item(desc, &out_cursor, sizeof(hwrsa_rsp), &off, &len);
      *ct_len = len;
    } else {
      rc = hwrsa_set_item(desc, &cursor, msg_len, &off, &len);
      items[i] = {len ? hwrsa_req + off : nullptr, len};
    }
    if (rc) {
      KLOG("failed to set %s\n", names[encrypt ? 0 : 1][i]);
      return rc;
    }
  }
  return 0;
}

// A failed receive or a nonzero reserved word returns an error with no reply sent. Later failures,
// an unknown command included, go to the client in the reply's status, and the handler still
// returns 0 if the send succeeds.
static int hwrsa_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  memset(hwrsa_req, 0, sizeof(hwrsa_req));
  memset(hwrsa_rsp, 0, sizeof(hwrsa_rsp));
  int len = kipc_recv1(chan, 8, hwrsa_req, sizeof(hwrsa_req));
  if (len < 0) {
    if (len == ERR_BAD_LEN) KLOG("unexpected msg size: buffer too small or too big\n");
    else KLOG("failed (%d) to get_msg()\n", len);
    KLOG("failed (%d) to hwrsa_read_req()\n", len);
    return len;
  }
  uint32_t reserved = iecs_le32(hwrsa_req + 4);
  if (reserved != 0) {
    KLOG("bad general header, reserved not 0, (%d)\n", (int)reserved);
    return ERR_NOT_VALID;
  }
  uint32_t cmd = iecs_le32(hwrsa_req);
  int32_t status;
  size_t rsp_len = HWRSA_RSP_HDR_SIZE;
  if (cmd != HWRSA_CMD_ENCRYPT && cmd != HWRSA_CMD_VERIFY) {
    KLOG("unsupported request: %d\n", (int)cmd);
    status = ERR_NOT_IMPLEMENTED;
  } else {
    hwrsa_item items[3] = {};
    size_t ct_len = 0;
    uint32_t e = iecs_le32(hwrsa_req + 8);
    // A request shorter than its header has zero descriptors past its end
    // (the buffer was zeroed): every item is absent.
    status = hwrsa_resolve(cmd, (size_t)len, items, &ct_len);
    if (!status && cmd == HWRSA_CMD_ENCRYPT) {
      hwrsa_encrypt_args a = {items[0], items[1], e, hwrsa_rsp + HWRSA_RSP_HDR_SIZE, ct_len};
      status = hwrsa_encrypt(&a);
      // Ciphertext is sent only on success: a 256-byte modulus gives a 264-byte reply, while an
      // error gives the bare 8 bytes.
      if (!status) rsp_len += ct_len;
    } else if (!status) {
      hwrsa_verify_args a = {items[0], e, items[1], items[2]};
      status = hwrsa_verify(&a);
    }
  }
  // Both commands are even, so setting bit 0 marks the reply: 2 is answered as 3 and 4 as 5.
  iecs_put_le32(hwrsa_rsp, cmd | 1);
  iecs_put_le32(hwrsa_rsp + 4, (uint32_t)status);
  int rc = kipc_send1(chan, hwrsa_rsp, (uint32_t)rsp_len);
  if (rc != (int)rsp_len) {
    KLOG("failed (%d) to send message. Expected to send %zu bytes.\n", rc, rsp_len);
    // A short send gives a count that is not negative, so it is turned into an error here rather
    // than returned as it is.
    return rc < 0 ? rc : ERR_BAD_LEN;
  }
  return 0;
}

int hwrsa_start_service(struct kipc_hset *hset) {
  return kipc_add_service(hset, &hwrsa_port, 1, 0, &hwrsa_ops);
}
