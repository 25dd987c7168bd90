// The OTP device layer's read-only instance, behind the mock OTP manager:
// reads go to the hardware instance, writes do nothing and succeed.

#define KLOG_TAG "dev/otp/otp_ro"
#include "kipc/log.h"
#include "otp_dev.h"
#include "otp_err.h"

namespace {

int ro_read_bit(uint32_t addr, uint32_t *value) {
  int rc = otp_hw_ops.otp_read_bit(addr, value);
  if (rc) KLOG("otp_hw::otp_read_bit error (%d)\n", rc);
  return rc;
}

int ro_read_words(uint32_t addr, uint32_t *words, uint32_t count) {
  int rc = otp_hw_ops.otp_read_words(addr, words, count);
  if (rc) KLOG("otp_hw::otp_read_words error (%d)\n", rc);
  return rc;
}

int ro_write_bit(uint32_t) { return OTP_OK; }

int ro_write_words(uint32_t, const uint32_t *, uint32_t) { return OTP_OK; }

}  // namespace

const struct otp_dev_ops otp_ro_ops = {ro_read_bit, ro_read_words, ro_write_bit, ro_write_words};
