// The OTP manager service: the two instances, their start-up, the gates of
// the boot-done latch and the block flag, and the result log.

#include "otp_mgr_service.h"

#include <string.h>

// Serves IOtpMgr from two OtpMgr objects, one on the real port and one on the mock port. Each
// method wraps its work in a lambda and passes it to run, which selects the device, applies the
// gates, does the work and hands the result to otp_mgr_log_result. Longer fuse rules are delegated
// to the otp_mgr functions, while plain bit and word accesses are done in place. Both objects
// share otp_cur_ops, set at the start of a call and cleared at its end, so calls must neither
// overlap nor nest.
#define KLOG_TAG "otp_mgr_service"
#include "boot_done.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "otp_dev.h"
#include "otp_err.h"
#include "otp_regs.h"

namespace {

// Names of the OS result codes ERR_ALREADY_EXISTS (-14) to ERR_PARTIAL_WRITE.
const char *const kErrNames[] = {
    "ERR_ALREADY_EXISTS", "ERR_CHANNEL_CLOSED", "ERR_OFFLINE", "ERR_NOT_ALLOWED",
    "ERR_BAD_PATH", "ERR_ALREADY_MOUNTED", "ERR_IO", "ERR_NOT_DIR", "ERR_NOT_FILE",
    "ERR_RECURSE_TOO_DEEP", "ERR_NOT_SUPPORTED", "ERR_TOO_BIG", "ERR_CANCELLED",
    "ERR_NOT_IMPLEMENTED", "ERR_CHECKSUM_FAIL", "ERR_CRC_FAIL", "ERR_CMD_UNKNOWN",
    "ERR_BAD_STATE", "ERR_BAD_LEN", "ERR_BUSY", "ERR_THREAD_DETACHED", "ERR_I2C_NACK",
    "ERR_ALREADY_EXPIRED", "ERR_OUT_OF_RANGE", "ERR_NOT_CONFIGURED", "ERR_NOT_MOUNTED",
    "ERR_FAULT", "ERR_NO_RESOURCES", "ERR_BAD_HANDLE", "ERR_ACCESS_DENIED",
    "ERR_PARTIAL_WRITE",
};
// Names are found by position, so a missing or misplaced entry would shift the ones after it: -20
// gives index -14 - (-20) = 6, "ERR_IO".
static_assert(sizeof(kErrNames) / sizeof(kErrNames[0]) == 31, "-14 to -44");

struct otp_err_name {
  int code;
  const char *name;
};
// Searched by code, so order is free; a positive result with no entry here is logged as "General
// Error".
const otp_err_name kOtpErrNames[] = {
    {OTP_ERR_TIMEOUT, "OTP_ERR_TIMEOUT"},
    {OTP_ERR_WRITE_FAIL, "OTP_ERR_WRITE_FAIL"},
    {OTP_ERR_SECURE_FAIL, "OTP_ERR_SECURE_FAIL"},
    {OTP_ERR_LOCK_WRITE_FAIL, "OTP_ERR_LOCK_WRITE_FAIL"},
    {OTP_ERR_WRITE_LOCK, "OTP_ERR_WRITE_LOCK"},
    {OTP_ERR_INVALID_ACCESS, "OTP_ERR_INVALID_ACCESS"},
    {OTP_ERR_INVALID_LENGTH, "OTP_ERR_INVALID_LENGTH"},
    {OTP_ERR_NULL_POINTER, "OTP_ERR_NULL_POINTER"},
    {OTP_ERR_INVALID_ADDRESS, "OTP_ERR_INVALID_ADDRESS"},
    {OTP_ERR_WRITE_ZERO_BIT, "OTP_ERR_WRITE_ZERO_BIT"},
    {OTP_ERR_INVALID_CHECKSUM, "OTP_ERR_INVALID_CHECKSUM"},
    {OTP_ERR_KEY_CMP_FAIL, "OTP_ERR_KEY_CMP_FAIL"},
    {OTP_ERR_KEY_NOT_FUSED, "OTP_ERR_KEY_NOT_FUSED"},
    {OTP_ERR_INVALID_SW_CUSTOM_CONFIG_LEN, "OTP_ERR_INVALID_SW_CUSTOM_CONFIG_LEN"},
    {OTP_ERR_INVALID_SEC_JTAG_KEY_LEN, "OTP_ERR_INVALID_SEC_JTAG_KEY_LEN"},
    {OTP_ERR_ECC_INVALID_BANK_NUM, "OTP_ERR_ECC_INVALID_BANK_NUM"},
    {OTP_ERR_INVALID_OTP_DATA_KEY_LEN, "OTP_ERR_INVALID_OTP_DATA_KEY_LEN"},
    {OTP_ERR_UNSUPPORT_KEY_SIZE, "OTP_ERR_UNSUPPORT_KEY_SIZE"},
    {OTP_ERR_INVALID_BLACKKEY_LEN, "OTP_ERR_INVALID_BLACKKEY_LEN"},
    {OTP_ERR_KEY_EXISTED, "OTP_ERR_KEY_EXISTED"},
    {OTP_ERR_INVALID_AR_VERSION, "OTP_ERR_INVALID_AR_VERSION"},
    {OTP_ERR_NOT_BINDED, "OTP_ERR_NOT_BINDED"},
    {OTP_ERR_INVALID_BLACKKEY, "OTP_ERR_INVALID_BLACKKEY"},
};

// Stops at the first failure. Bits programmed before it remain set, so a pair can be left half
// done.
int program_bits(const uint32_t *bits, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    int rc = otp_cur_ops->otp_write_bit(bits[i]);
    if (rc) return rc;
  }
  return OTP_OK;
}

// The address counts bits, so neighbouring words are 32 apart.
int read_word(uint32_t addr, uint32_t *word) { return otp_cur_ops->otp_read_words(addr, word, 1); }

// Holds only the block flag and the choice of device; everything else the methods touch is shared
// between the two instances.
class OtpMgr : public kidl::ServiceObject, public IOtpMgr {
 public:
  OtpMgr(const char *port_name, uint8_t read_only)
      : ServiceObject(port_name, OTP_MGR_MSG_MAX_SIZE, &IOtpMgr_table), read_only_(read_only) {}

  int read_chip_id(uint64_t *chip_id) override {
    // The low word sits at bit address 0 and the high word at 32. *chip_id is written only once
    // both reads succeed.
    return run("read_chip_id", true, [&] {
      uint32_t lo, hi;
      int rc = read_word(0, &lo);
      if (rc == 0) rc = read_word(32, &hi);
      if (rc == 0) *chip_id = (uint64_t)hi << 32 | lo;
      return rc;
    });
  }
  int read_asb_status(otp_asb_status *out) override {
    return run("read_asb_status", true, [&] { return otp_mgr_read_asb_status(out->status); });
  }
  int read_check_soc_fuse_condition(otp_fuse_condition *out) override {
    return run("read_check_soc_fuse_condition", true,
               [&] { return otp_mgr_read_check_soc_fuse_condition(out); });
  }
  int read_fuse_devinfo(uint64_t *devinfo) override {
    return run("read_fuse_devinfo", true, [&] { return otp_mgr_read_fuse_devinfo(devinfo); });
  }
  int read_fuse_cm_status(uint32_t *status) override {
    // Takes the controller's mirrors alone, so the selected fuse device plays no part and the
    // result is the same on both ports.
    return run("read_fuse_cm_status", true, [&] {
      *status = otp_sfr_read(OTP_SFR_CM_STATUS0) | otp_sfr_read(OTP_SFR_CM_STATUS1);
      return 0;
    });
  }
  int check_sw_custom_config1(const otp_sw_custom_config *in) override {
    return run("check_sw_custom_config1", true,
               [&] { return otp_mgr_check_sw_custom_config1(in->config); });
  }
  int write_fuse_black_key(const otp_black_key_req *in) override {
    return run("write_fuse_black_key", true, [&] { return otp_mgr_write_fuse_black_key(in); });
  }
  // Both anti-rollback methods pass false for gated, so they still work after the boot-done latch
  // or the block flag is set.
  int write_antirbk_non_secure_ap() override {
    return run("write_antirbk_non_secure_ap", false,
               [&] { return otp_mgr_write_antirbk(OTP_AR_NS_AP); });
  }
  int write_antirbk_secure_ap() override {
    return run("write_antirbk_secure_ap", false, [&] { return otp_mgr_write_antirbk(OTP_AR_S_AP); });
  }
  // Blocks this instance's gated methods, this one included: a second call returns ERR_BAD_STATE.
  // No method clears the flag again.
  int write_otp_sw_block() override {
    return run("write_otp_sw_block", true, [&] {
      sw_block_ = 1;
      KLOG("sw_block: %s\n", "true");
      return 0;
    });
  }
  int write_fuse_cm_test_done() override {
    // A bit and its copy 0x200 higher. The condition table checks this pair only on a provisioned
    // device.
    static const uint32_t kBits[] = {0xc47, 0xe47};
    return run("write_fuse_cm_test_done", true, [&] { return program_bits(kBits, 2); });
  }
  int write_fuse_cm_provision_done() override {
    return run("write_fuse_cm_provision_done", true,
               [&] { return otp_mgr_write_fuse_cm_provision_done(); });
  }
  int write_fuse_cm_provision_ok() override {
    // Unlike the test-done pair, the condition table expects these two set even before
    // provisioning.
    static const uint32_t kBits[] = {0xc46, 0xe46};
    return run("write_fuse_cm_provision_ok", true, [&] { return program_bits(kBits, 2); });
  }
  int write_fuse_devinfo(const uint64_t *devinfo) override {
    return run("write_fuse_devinfo", true, [&] { return otp_mgr_write_fuse_devinfo(*devinfo); });
  }
  int read_fuse_cm_version(uint32_t *version) override {
    return run("read_fuse_cm_version", true, [&] {
      *version = otp_sfr_read(OTP_SFR_CM_VERSION0) | otp_sfr_read(OTP_SFR_CM_VERSION1);
      return 0;
    });
  }
  int revoke_devkey() override {
    // This is bit 1 of the word at 0x2400, so read_revoke_key_status then shows it as 0x2.
    static const uint32_t kBits[] = {0x2401};
    return run("revoke_devkey", true, [&] { return program_bits(kBits, 1); });
  }
  int read_revoke_key_status(uint32_t *status) override {
    // ORs the word with its copy, so a bit set in either is reported. *status keeps its old value
    // if a read fails.
    return run("read_revoke_key_status", true, [&] {
      uint32_t a, b;
      int rc = read_word(0x2400, &a);
      if (rc == 0) rc = read_word(0x2600, &b);
      if (rc == 0) *status = a | b;
      return rc;
    });
  }
  int disable_pelmora_debug() override {
    // Two bits, each followed by its copy 0x200 higher.
    static const uint32_t kBits[] = {0xc60, 0xe60, 0xc61, 0xe61};
    return run("disable_pelmora_debug", true, [&] { return program_bits(kBits, 4); });
  }
  int fuse_rom_patch() override {
    // Touches no fuse. The gates still come first, so a blocked instance answers ERR_BAD_STATE
    // instead.
    return run("fuse_rom_patch", true, [&] { return ERR_NOT_SUPPORTED; });
  }
  int check_rom_patch(uint32_t *mask) override {
    return run("check_rom_patch", true, [&] { return otp_mgr_check_rom_patch(mask); });
  }

 protected:
  // The object has two bases, and the cast yields the address of the IOtpMgr part.
  kidl::Interface *interface_part() override { return static_cast<IOtpMgr *>(this); }

 private:
  // Every method: select the device, pass the gates, do the work, log.
  template <class Work>
  int run(const char *name, bool gated, Work work) {
    // Only the device operations differ for the mock; otp_sfr and ap_sram accesses reach the same
    // memory from either instance.
    otp_cur_ops = read_only_ ? &otp_ro_ops : &otp_hw_ops;
    // Work is not called at all when a gate refuses. The refusal still goes through the log call,
    // which also clears the device selection.
    int rc = gated && (boot_done_latch || sw_block_) ? ERR_BAD_STATE : work();
    return otp_mgr_log_result(name, rc);
  }

  // Kept per instance, so blocking one port leaves the other open; boot_done_latch applies to
  // both.
  uint8_t sw_block_ = 0;
  const uint8_t read_only_;
};

// The region id is passed in place of a handle, as the IO_HANDLE flag requires. A negative return
// means failure.
long map_window(const otp_mgr_window &w, void **va) {
  return keslin_mmap(va, w.size,
                     KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE,
                     (handle_t)w.id);
}

}  // namespace

const char *otp_mgr_result_name(int result) {
  if (result == 0) return "NO_ERROR";
  // The OS range is tested first because kErrNames may be indexed only within it.
  if (result <= ERR_ALREADY_EXISTS && result >= ERR_PARTIAL_WRITE)
    return kErrNames[ERR_ALREADY_EXISTS - result];
  if (result < ERR_USER_BASE) return "User Error";
  if (result > 0)
    for (const otp_err_name &e : kOtpErrNames)
      if (e.code == result) return e.name;
  return "General Error";
}

int otp_mgr_log_result(const char *name, int result) {
  // Drops the device chosen by run, so each method has to select its own before any device
  // operation.
  otp_cur_ops = nullptr;
  // OS codes are negative and printed in decimal, OTP codes positive and printed in hex; 0 logs
  // nothing.
  if (result < 0)
    KLOG("%s failed - %s(%d)\n", name, otp_mgr_result_name(result), result);
  else if (result > 0)
    KLOG("%s failed - %s(0x%04x)\n", name, otp_mgr_result_name(result), (unsigned)result);
  return result;
}

// The static object is built on the first call and never freed. The port is added last, so no
// request can arrive before otp_sfr and ap_sram are set; if either mapping fails, the port is not
// added.
int otp_mgr_service_init(kipc_hset *hset, const struct otp_mgr_window windows[2]) {
  static OtpMgr *const service = new OtpMgr(OTP_MGR_PORT, 0);
  void *va = nullptr;
  if (map_window(windows[0], &va) < 0) {
    KLOG("memory mapping of otp_sfr failed");
    return ERR_BAD_HANDLE;
  }
  otp_sfr = static_cast<volatile uint32_t *>(va);
  if (map_window(windows[1], &va) < 0) {
    KLOG("memory mapping of ap_sram failed");
    return ERR_BAD_HANDLE;
  }
  ap_sram = static_cast<volatile uint8_t *>(va);
  return kidl::add_service(hset, service);
}

// Maps nothing itself, yet its methods read through otp_sfr and ap_sram, so it relies on
// otp_mgr_service_init having set them before requests arrive.
int otp_mgr_mock_service_init(kipc_hset *hset) {
  static OtpMgr *const service = new OtpMgr(OTP_MGR_MOCK_PORT, 1);
  return kidl::add_service(hset, service);
}
