#pragma once

// The OTP manager interface IOtpMgr, served twice: with the fuse device on
// the real port and with the read-only device on the mock port.

#include <stdint.h>

#include "kidl.h"
#include "otp_mgr.h"

struct otp_asb_status {
  uint8_t status[2];
};
struct otp_sw_custom_config {
  uint8_t config[32];
};

class IOtpMgr : public kidl::Interface {
 public:
  virtual int read_chip_id(uint64_t *chip_id) = 0;
  virtual int read_asb_status(otp_asb_status *out) = 0;
  virtual int read_check_soc_fuse_condition(otp_fuse_condition *out) = 0;
  virtual int read_fuse_devinfo(uint64_t *devinfo) = 0;
  virtual int read_fuse_cm_status(uint32_t *status) = 0;
  virtual int check_sw_custom_config1(const otp_sw_custom_config *in) = 0;
  virtual int write_fuse_black_key(const otp_black_key_req *in) = 0;
  virtual int write_antirbk_non_secure_ap() = 0;
  virtual int write_antirbk_secure_ap() = 0;
  virtual int write_otp_sw_block() = 0;
  virtual int write_fuse_cm_test_done() = 0;
  virtual int write_fuse_cm_provision_done() = 0;
  virtual int write_fuse_cm_provision_ok() = 0;
  virtual int write_fuse_devinfo(const uint64_t *devinfo) = 0;
  virtual int read_fuse_cm_version(uint32_t *version) = 0;
  virtual int revoke_devkey() = 0;
  virtual int read_revoke_key_status(uint32_t *status) = 0;
  virtual int disable_pelmora_debug() = 0;
  virtual int fuse_rom_patch() = 0;
  virtual int check_rom_patch(uint32_t *mask) = 0;
};
extern const kidl::InterfaceTable IOtpMgr_table;

#define OTP_MGR_PORT "com.ostrell.keslin.otp_manager.kidl"
#define OTP_MGR_MOCK_PORT "com.ostrell.keslin.otp_manager.mock.kidl"
#define OTP_MGR_MSG_MAX_SIZE 316u

// One {I/O region id, size} entry of the windows the real instance maps.
struct otp_mgr_window {
  uint32_t id;
  uint32_t size;
};

// Builds the real instance (once), maps otp_sfr and ap_sram from the two
// table entries and registers the real port.
int otp_mgr_service_init(kipc_hset *hset, const struct otp_mgr_window windows[2]);
// Builds the mock instance (once) and registers the mock port.
int otp_mgr_mock_service_init(kipc_hset *hset);

// The name a result is logged with: an OS result code's name (-14 to -44),
// "User Error" below ERR_USER_BASE, an OTP result code's name, else
// "General Error"; "NO_ERROR" for 0.
const char *otp_mgr_result_name(int result);

// Logs a method's non-zero result with its name; returns the result.
int otp_mgr_log_result(const char *name, int result);
