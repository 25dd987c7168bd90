// The encrypt-and-sign back end: a caller's MAC key wrapped for the fixed
// recipient by dolvane's encrypt-and-sign service ("iecs_client"), and the
// coprocessor's signed anti-rollback counter through zelproxy's
// remote-provisioning relay ("zel-yqp-client").

#define KLOG_TAG "tessaroc-iecs"

#include <string.h>

#include "cbor.h"
#include "crypto/sha256.h"
#include "dice.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "tessaroc.h"
#include "tessaroc_config.h"

#define IECS_TAG "iecs_client"
#define YQP_TAG "zel-yqp-client"

namespace {

const uint8_t kRecipient[64] = TESSAROC_IECS_RECIPIENT_KEY;
// CBOR tag 3722362 (4-byte argument), then the header of a 220-byte string.
const uint8_t kMacPrefix[IECS_MAC_PREFIX_SIZE] = {0xda, 0x00, 0x38, 0xcc, 0x7a, 0x58, 0xdc};

// Sent as one message with the payload straight after it. Each key has a presence word; an absent
// key goes out with its word and all 64 bytes zero.
struct iecs_req_hdr {
  uint32_t cmd;
  uint32_t reserved0;
  uint32_t has_key_a;
  uint32_t reserved1;
  uint8_t key_a[64];
  uint32_t has_key_b;
  uint32_t reserved2;
  uint8_t key_b[64];
  uint32_t payload_len;
  uint32_t reserved3;
};
static_assert(sizeof(iecs_req_hdr) == IECS_REQ_HDR_SIZE, "iecs_req_hdr");
// output_len counts the bytes after this header, not the whole message.
struct iecs_rsp_hdr {
  uint32_t cmd;
  int32_t status;
  uint32_t output_len;
  uint32_t reserved;
};
static_assert(sizeof(iecs_rsp_hdr) == IECS_RSP_HDR_SIZE, "iecs_rsp_hdr");

// The two parts follow this header back to back in the same message, so part2 starts at 24 +
// part1_len.
struct yqp_counter_hdr {
  uint32_t op;
  int32_t status;
  uint32_t reserved[2];
  uint32_t part1_len;
  uint32_t part2_len;
};
static_assert(sizeof(yqp_counter_hdr) == YQP_SIGNED_COUNTER_HDR_SIZE, "signed-counter header");

// Kept open between calls. INVALID_IPC_HANDLE makes the next zel_yqp_get_signed_counter connect
// again.
handle_t yqp_chan = INVALID_IPC_HANDLE;

// The request and reply of one encrypt-and-sign call.
int iecs_exchange(handle_t chan, const uint8_t *req, size_t req_len, uint8_t *out,
                  size_t capacity, size_t *out_len) {
  int rc = kipc_send1(chan, req, (uint32_t)req_len);
  // A short send becomes ERR_IO here, so the one test below catches it along with the real errors.
  if (rc >= 0 && rc != (int)req_len) rc = ERR_IO;
  if (rc < 0) {
    KLOG_TAGGED(IECS_TAG, "Failed to send request: %d\n", rc);
    return rc;
  }
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  long w = keslin_wait(chan, &ev, INFINITE_TIME);
  if (w < 0) return (int)w;
  iecs_rsp_hdr hdr = {};
  // The minimum of 8 covers just cmd and status, so a refusal may come without the rest of the
  // header; those fields then keep their zeros.
  int n = kipc_recv2(chan, 8, &hdr, sizeof(hdr), out, (uint32_t)capacity);
  if (n < 0) return n;
  // Tested before the length, so the service's own code reaches the caller even from a short
  // reply. A positive status counts as failure too.
  if (hdr.status != 0) return hdr.status;
  // What arrived must match what the header claims: for a 220-byte output, n has to be 236.
  if (n < (int)sizeof(hdr) || (size_t)n != hdr.output_len + sizeof(hdr)) return ERR_IO;
  *out_len = hdr.output_len;
  return 0;
}

// One exchange on the cached relay channel.
int yqp_exchange(handle_t chan, uint8_t *part1, size_t *part1_len, uint8_t *part2,
                 size_t *part2_len) {
  const uint32_t op = YQP_OP_GET_SIGNED_DOVA_AR_COUNTER;
  int rc = kipc_send1(chan, &op, sizeof(op));
  if (rc >= 0 && rc != (int)sizeof(op)) rc = ERR_IO;
  if (rc < 0) {
    KLOG_TAGGED(YQP_TAG, "Failed (%d) to send request\n", rc);
    return rc;
  }
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  long r = keslin_wait(chan, &ev, INFINITE_TIME);
  ipc_msg_info_t info = {};
  if (r == 0) r = keslin_get_msg(chan, &info);
  // No message is held yet, so this path may return directly. From here on errors go into rc
  // instead, so that control reaches keslin_put_msg.
  if (r != 0) return (int)r;
  yqp_counter_hdr hdr = {};
  ipc_iovec_t hiov = {&hdr, sizeof(hdr)};
  ipc_msg_t hmsg = {1, &hiov, 0, nullptr};
  if (info.len < sizeof(hdr)) {
    rc = ERR_BAD_LEN;
  } else {
    // The header is read alone first, because its two lengths must be compared with the caller's
    // capacities before the buffers below are described.
    long n = keslin_read_msg(chan, info.id, 0, &hmsg);
    if (n < 0)
      rc = (int)n;
    else if (n != (long)sizeof(hdr))
      rc = ERR_BAD_LEN;
    else if (hdr.status < 0)
      rc = hdr.status;
    else if (hdr.part1_len > *part1_len || hdr.part2_len > *part2_len)
      rc = ERR_INVALID_ARGS;
    else {
      ipc_iovec_t iov[2] = {{part1, hdr.part1_len}, {part2, hdr.part2_len}};
      ipc_msg_t msg = {2, iov, 0, nullptr};
      n = keslin_read_msg(chan, info.id, sizeof(hdr), &msg);
      // The read must fill both parts exactly: lengths of 20 and 100 need n to be 120. A negative
      // n also ends up as ERR_INVALID_ARGS.
      rc = n == (long)hdr.part1_len + (long)hdr.part2_len ? 0 : ERR_INVALID_ARGS;
    }
  }
  keslin_put_msg(chan, info.id);
  // The lengths are capacities on entry and become actual sizes only on success; after a failure
  // they still hold the capacities.
  if (rc == 0) {
    *part1_len = hdr.part1_len;
    *part2_len = hdr.part2_len;
  }
  return rc;
}

}  // namespace

// Opens and closes its own channel on each call. out receives the service's output without the
// reply header, and a failed connect is reported as ERR_IO whatever its code was.
int iecs_encrypt_sign(const uint8_t *recipient_pub, const uint8_t *private_key,
                      const uint8_t *payload, size_t payload_len, uint8_t *out, size_t capacity,
                      size_t *out_len) {
  // This bound protects the copy into req, which has room for 160 + 2048 = 2208 bytes.
  if (payload_len > IECS_MAX_PAYLOAD) {
    KLOG_TAGGED(IECS_TAG, "IECS encryption request too large.\n");
    return ERR_TOO_BIG;
  }
  long r = keslin_connect(HWIECS_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (r < 0) {
    KLOG_TAGGED(IECS_TAG, "%s: failed to connect\n", "iecs_encrypt_sign");
    return ERR_IO;
  }
  const handle_t chan = (handle_t)r;
  // Static, so all calls share it and two must not overlap; its contents would also outlive the
  // call without the wipe below.
  static uint8_t req[IECS_REQ_HDR_SIZE + IECS_MAX_PAYLOAD];
  iecs_req_hdr hdr;
  memset(&hdr, 0, sizeof(hdr));
  hdr.cmd = IECS_CMD_ENCRYPT_SIGN;
  if (recipient_pub) {
    hdr.has_key_a = 1;
    memcpy(hdr.key_a, recipient_pub, sizeof(hdr.key_a));
  }
  if (private_key) {
    hdr.has_key_b = 1;
    // The private key is 32 bytes; the upper half of the 64-byte field stays zero.
    memcpy(hdr.key_b, private_key, 32);
  }
  hdr.payload_len = (uint32_t)payload_len;
  memcpy(req, &hdr, sizeof(hdr));
  memcpy(req + sizeof(hdr), payload, payload_len);
  int rc = iecs_exchange(chan, req, sizeof(hdr) + payload_len, out, capacity, out_len);
  // The request held the cleartext (a MAC key) and maybe a private key.
  dice_wipe(req, sizeof(hdr) + payload_len);
  dice_wipe(&hdr, sizeof(hdr));
  keslin_close(chan);
  return rc;
}

// Writes the 7-byte prefix and the 220-byte cryptogram, 227 bytes in all. The cleartext is 48
// bytes: the MAC key, then the first 16 bytes of SHA-256 over the CBOR-encoded aad. On failure
// *out_len is not set, though out may already hold the prefix.
int iecs_sign_mac(const uint8_t *mac_key, const uint8_t *aad, size_t aad_size, uint8_t *out,
                  size_t capacity, size_t *out_len) {
  KASSERT(mac_key != nullptr && aad != nullptr && out != nullptr && out_len != nullptr);
  if (capacity < IECS_MAC_OUTPUT_SIZE) {
    KLOG("Cryptogram buffer too small. Expected at least %u vs %zu\n",
         (unsigned)IECS_MAC_OUTPUT_SIZE, capacity);
    return ERR_BAD_LEN;
  }
  uint8_t scratch[IECS_AAD_SCRATCH_SIZE];
  CborOut cbor = {scratch, sizeof(scratch), 0};
  // The digest covers the string header as well as the aad. That header takes 3 bytes for lengths
  // from 256 up, so 509 bytes of aad are the most that fit in scratch.
  cbor_put_bstr(aad, aad_size, &cbor);
  // Must come before the hash, which reads cursor bytes from scratch.
  if (CborOutOverflowed(&cbor)) return ERR_NOT_ENOUGH_BUFFER;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  sha256_state st;
  sha256_init(&st);
  sha256_update(&st, scratch, cbor.cursor);
  sha256_final_impl(digest, sizeof(digest), &st);
  uint8_t plaintext[IECS_MAC_KEY_SIZE + 16];
  memcpy(plaintext, mac_key, IECS_MAC_KEY_SIZE);
  memcpy(plaintext + IECS_MAC_KEY_SIZE, digest, 16);

  memcpy(out, kMacPrefix, sizeof(kMacPrefix));
  size_t len = 0;
  int rc = iecs_encrypt_sign(kRecipient, nullptr, plaintext, sizeof(plaintext),
                             out + sizeof(kMacPrefix), capacity - sizeof(kMacPrefix), &len);
  // Wiped before rc is looked at, so success and failure both clear the key.
  dice_wipe(plaintext, sizeof(plaintext));
  if (rc != 0) {
    KLOG("IECS Encrypt/Sign failed for YQP MAC key: %d\n", rc);
    return rc;
  }
  // The prefix has already announced a 220-byte string, so any other length would leave malformed
  // CBOR in out.
  if (len != IECS_MAC_CRYPTOGRAM_SIZE) {
    KLOG("IECS Encrypt/Sign returned an unexpected cryptogram size.                Expected: %u, Actual: %zu\n",
         (unsigned)IECS_MAC_CRYPTOGRAM_SIZE, len);
    return ERR_BAD_LEN;
  }
  *out_len = IECS_MAC_OUTPUT_SIZE;
  return 0;
}

int zel_yqp_get_signed_counter(uint8_t *part1, size_t *part1_len, uint8_t *part2,
                               size_t *part2_len) {
  if (!part1 || !part1_len || !part2 || !part2_len) return ERR_INVALID_ARGS;
  if (yqp_chan == INVALID_IPC_HANDLE) {
    long r = keslin_connect(ZEL_YQP_PORT, IPC_CONNECT_WAIT_FOR_PORT);
    if (r < 0) {
      KLOG_TAGGED(YQP_TAG, "Failed (%d) to connect to %s\n", (int)r, ZEL_YQP_PORT);
      return (int)r;
    }
    yqp_chan = (handle_t)r;
  }
  int rc = yqp_exchange(yqp_chan, part1, part1_len, part2, part2_len);
  // Any failure, even a refusal or a part too large for its buffer, drops the channel, so a late
  // reply cannot be taken for the answer to a later request. There is no retry here; the next call
  // reconnects.
  if (rc != 0) {
    keslin_close(yqp_chan);
    yqp_chan = INVALID_IPC_HANDLE;
  }
  return rc;
}
