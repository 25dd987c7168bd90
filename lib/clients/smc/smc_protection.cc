// Protection switching through the secure monitor.

#include "clients/smc_protection.h"

#include "kipc/err.h"
#include "kipc/log.h"

// Sends one protection request and waits for its answer, returning 0 with the first reply word in
// result, or an error with result untouched. The answered flag is set for a reply of the full
// length even if its status is an error, which tells a refusal from a broken exchange.
int smc_set_protection_call(handle_t chan, const char *tag, uint32_t prot_id, uint32_t on,
                            uint64_t *result, int *answered) {
  if (answered) *answered = 0;
  const struct smc_msg req = {{SMC_SIP_SET_PROTECTION, 0, prot_id, on}};
  int rc = smc_send_request(chan, &req);
  if (rc != (int)SMC_MSG_SIZE) {
    KLOG_TAGGED(tag, "fail to send request to LDFW(%d)\n", rc);
    return rc < 0 ? rc : ERR_BAD_LEN;
  }
  struct smc_msg rsp = {{0, 0, 0, 0}};
  uint32_t len = 0;
  rc = smc_read_response_len(chan, &rsp, &len);
  if (answered) *answered = len == SMC_RESPONSE_SIZE;
  if (rc != (int)SMC_MSG_SIZE) {
    KLOG_TAGGED(tag, "fail to get response from LDFW(%d)\n", rc);
    return rc;
  }
  *result = rsp.params[0];
  return 0;
}

// Keeps the low 32 bits as the status, except that a nonzero result must not turn into 0:
// 0x100000000 gives ERR_GENERIC, while 0x100000005 gives 5.
int32_t smc_result_status(uint64_t result) {
  const int32_t low = (int32_t)(uint32_t)result;
  return result != 0 && low == 0 ? ERR_GENERIC : low;
}
