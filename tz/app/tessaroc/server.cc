// tessaroc's start-up and its back-end selection: per request the kernel's
// configuration flags 12 (encrypt-and-sign) and 14 (coprocessor-rooted
// chain) choose the back end; test mode and the normal world always get the
// software chain, or a refusal.

#define KLOG_TAG "tessaroc_server"

#include <string.h>

#include "clients/cdt.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "tessaroc.h"

struct zel_dice_artifacts tessaroc_zel_artifacts;
bool tessaroc_zel_artifacts_valid;

const struct tessaroc_ops tessaroc_server_ops = {
    swbcc_init,
    swbcc_close,
    tessaroc_server_sign_key,
    tessaroc_server_get_bcc,
    tessaroc_server_get_dice_artifacts,
    swbcc_ns_deprivilege,
};

namespace {

// A flag is set when it reads non-zero or cannot be read.
bool flag_set(uint32_t flag) {
  uint64_t value = 0;
  int rc = cdt_service_get_flag(flag, &value);
  if (rc != 0) {
    if (flag == USE_IECS_FOR_YQP)
      KLOG("Getting the USE_IECS_FOR_YQP service flag failed: %d\n", rc);
    else
      KLOG("Getting the USE_ZEL_FOR_YQP service flag failed: %d\n", rc);
    return true;
  }
  return value != 0;
}

// The coprocessor path answers only from a fetched block: with flag 14 clear
// at start-up nothing was fetched, and a later set or unreadable flag finds
// no chain to serve.
bool zel_ready(void) { return tessaroc_zel_artifacts_valid; }

}  // namespace

int tessaroc_server_sign_key(void *session, uint32_t test_mode, int64_t algorithm,
                             const uint8_t *data, size_t data_size, const uint8_t *aad,
                             size_t aad_size, uint8_t *out, size_t capacity, size_t *out_len) {
  const bool iecs = flag_set(USE_IECS_FOR_YQP);
  const bool zel = flag_set(USE_ZEL_FOR_YQP);
  *out_len = 0;
  if (swbcc_session_is_ns(session)) {
    KLOG("NS world attempted to sign key (%d)\n", ERR_ACCESS_DENIED);
    return ERR_ACCESS_DENIED;
  }
  if (iecs && test_mode == 0) {
    // The MAC key is the 32 bytes at the data position: a request that does
    // not carry exactly those would wrap bytes the caller never sent.
    if (data_size != IECS_MAC_KEY_SIZE) return ERR_INVALID_ARGS;
    return iecs_sign_mac(data, aad, aad_size, out, capacity, out_len);
  }
  if (zel && test_mode == 0) {
    if (!zel_ready()) return ERR_BAD_STATE;
    int rc = tessaroc_zel_sign_key(&tessaroc_zel_artifacts, data, data_size, aad, aad_size, out,
                                   capacity, out_len);
    if (rc < 0) KLOG("Failed to sign key (%d)\n", rc);
    return rc;
  }
  return swbcc_sign_key(session, test_mode, algorithm, data, data_size, aad, aad_size, out,
                        capacity, out_len);
}

int tessaroc_server_get_bcc(void *session, uint32_t test_mode, uint8_t *out, size_t capacity,
                            size_t *out_len) {
  const bool iecs = flag_set(USE_IECS_FOR_YQP);
  const bool zel = flag_set(USE_ZEL_FOR_YQP);
  *out_len = 0;
  if (swbcc_session_is_ns(session)) {
    KLOG("NS world attempted to get BCC (%d)\n", ERR_ACCESS_DENIED);
    return ERR_ACCESS_DENIED;
  }
  if (iecs && test_mode == 0) {
    if (capacity < SIGNED_COUNTER_MIN_CAPACITY) {
      KLOG_TAGGED("tessaroc-iecs", "BCC buffer too short: Expected %d vs %zu\n",
                  (int)SIGNED_COUNTER_MIN_CAPACITY, capacity);
      return ERR_BAD_LEN;
    }
    uint8_t part1[SIGNED_COUNTER_PART1_BUF];
    size_t part1_len = sizeof(part1);
    size_t part2_len = capacity;
    int rc = zel_yqp_get_signed_counter(part1, &part1_len, out, &part2_len);
    if (rc != 0) {
      KLOG_TAGGED("tessaroc-iecs", "Failed to get a signed tzsw ar counter: %d\n", rc);
      return rc;
    }
    *out_len = part2_len;
    return 0;
  }
  if (zel && test_mode == 0) {
    if (!zel_ready()) return ERR_BAD_STATE;
    int rc = tessaroc_zel_get_bcc(&tessaroc_zel_artifacts, out, capacity);
    if (rc < 0) {
      KLOG("Failed to get ZEL BCC (%d)\n", rc);
      return rc;
    }
    *out_len = (size_t)rc;
    return 0;
  }
  return swbcc_get_bcc(session, test_mode, out, capacity, out_len);
}

int tessaroc_server_get_dice_artifacts(void *session, uint64_t context, uint8_t *out,
                                       size_t capacity, size_t *out_len) {
  const bool zel = flag_set(USE_ZEL_FOR_YQP);
  *out_len = 0;
  if (!swbcc_session_is_ns(session) || !zel)
    return swbcc_get_dice_artifacts(session, context, out, capacity, out_len);
  if (!zel_ready()) return ERR_BAD_STATE;
  int rc = format_ns_bcc(&tessaroc_zel_artifacts, out, capacity, out_len);
  if (rc < 0) {
    KLOG("Failed to get DICE artifacts for NS world (%d)\n", rc);
    return rc;
  }
  return 0;
}

int tessaroc_start(kipc_hset **hset_out) {
  // The app's one handle set, kept for its life (also when start-up fails).
  static kipc_hset *hset;
  hset = kipc_hset_init();
  if (IS_ERR(hset)) {
    int rc = (int)PTR_ERR(hset);
    KLOG("failed (%d) to create handle set\n", rc);
    return rc;
  }
  if (flag_set(USE_ZEL_FOR_YQP)) {
    int rc = zel_dice_get_artifacts(&tessaroc_zel_artifacts);
    if (rc != 0) {
      KLOG("Failed to get ZEL DICE artifacts %d\n", rc);
      return rc;
    }
    tessaroc_zel_artifacts_valid = true;
  }
  int rc = tessaroc_setup_otp();
  if (rc != 0) {
    KLOG("failed (%d) to setup tessaroc\n", rc);
    return rc;
  }
  rc = tessaroc_srv_init(hset, &tessaroc_server_ops);
  if (rc != 0) {
    KLOG("failed (%d) to start the tessaroc service\n", rc);
    return rc;
  }
  *hset_out = hset;
  return 0;
}
