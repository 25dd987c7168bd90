// quessar's monitor calls on one channel, opened by the first request and
// kept while it works.

#define KLOG_TAG "quessar-smc"

#include <inttypes.h>

#include "clients/smc_protection.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "quessar.h"

static handle_t smc_chan = INVALID_IPC_HANDLE;

static int smc_prot_init(void) {
  handle_t h;
  int rc = smc_connect(&h);
  if (rc < 0) {
    KLOG("%s: failed (%d) to connect to SMC service\n", __func__, rc);
    return ERR_BAD_HANDLE;
  }
  smc_chan = h;
  return 0;
}

int quessar_smc_protect(uint32_t prot_id, int enable) {
  if (smc_chan == INVALID_IPC_HANDLE) {
    int rc = smc_prot_init();
    if (rc != 0) return rc;
  }
  uint64_t result = 0;
  int answered = 0;
  int rc = smc_set_protection_call(smc_chan, KLOG_TAG, prot_id, enable ? 1 : 0, &result, &answered);
  if (rc != 0 && !answered) {
    // Out of step (a late answer may still come) or gone: the next request
    // connects anew, so no answer can pair with a later request. A service
    // status in a well-formed answer keeps the channel.
    keslin_close(smc_chan);
    smc_chan = INVALID_IPC_HANDLE;
  }
  if (rc != 0) return rc;
  if (result != 0) {
    KLOG("fail to protect 0x%" PRIx64 "\n", result);
    return smc_result_status(result);
  }
  return 0;
}
