// Server table of the IOtpMgr interface.

#include "otp_mgr_service.h"

namespace {

using kidl::call;
using kidl::call_in;
using kidl::call_out;
using kidl::Empty;
using I = IOtpMgr;

// Binds the OTP manager's methods to wire commands for the generic server, which picks a row by
// cmd / 2. Row order is therefore the protocol: check_sw_custom_config1 is row 5, so it is called
// with cmd 10 and answered with cmd 11. The sizes must agree with the type given to the thunk,
// because the server copies that many bytes and the thunk merely casts the buffer. Rows without
// inputs still demand the one byte of Empty.
const kidl::Method kMethods[] = {
    {"read_chip_id", sizeof(Empty), 8, call_out<I, uint64_t, &I::read_chip_id>},
    {"read_asb_status", sizeof(Empty), sizeof(otp_asb_status),
     call_out<I, otp_asb_status, &I::read_asb_status>},
    {"read_check_soc_fuse_condition", sizeof(Empty), sizeof(otp_fuse_condition),
     call_out<I, otp_fuse_condition, &I::read_check_soc_fuse_condition>},
    {"read_fuse_devinfo", sizeof(Empty), 8, call_out<I, uint64_t, &I::read_fuse_devinfo>},
    {"read_fuse_cm_status", sizeof(Empty), 4, call_out<I, uint32_t, &I::read_fuse_cm_status>},
    {"check_sw_custom_config1", sizeof(otp_sw_custom_config), 0,
     call_in<I, otp_sw_custom_config, &I::check_sw_custom_config1>},
    {"write_fuse_black_key", sizeof(otp_black_key_req), 0,
     call_in<I, otp_black_key_req, &I::write_fuse_black_key>},
    {"write_antirbk_non_secure_ap", sizeof(Empty), 0, call<I, &I::write_antirbk_non_secure_ap>},
    {"write_antirbk_secure_ap", sizeof(Empty), 0, call<I, &I::write_antirbk_secure_ap>},
    {"write_otp_sw_block", sizeof(Empty), 0, call<I, &I::write_otp_sw_block>},
    {"write_fuse_cm_test_done", sizeof(Empty), 0, call<I, &I::write_fuse_cm_test_done>},
    {"write_fuse_cm_provision_done", sizeof(Empty), 0, call<I, &I::write_fuse_cm_provision_done>},
    {"write_fuse_cm_provision_ok", sizeof(Empty), 0, call<I, &I::write_fuse_cm_provision_ok>},
    {"write_fuse_devinfo", 8, 0, call_in<I, uint64_t, &I::write_fuse_devinfo>},
    {"read_fuse_cm_version", sizeof(Empty), 4, call_out<I, uint32_t, &I::read_fuse_cm_version>},
    {"revoke_devkey", sizeof(Empty), 0, call<I, &I::revoke_devkey>},
    {"read_revoke_key_status", sizeof(Empty), 4, call_out<I, uint32_t, &I::read_revoke_key_status>},
    {"disable_pelmora_debug", sizeof(Empty), 0, call<I, &I::disable_pelmora_debug>},
    {"fuse_rom_patch", sizeof(Empty), 0, call<I, &I::fuse_rom_patch>},
    {"check_rom_patch", sizeof(Empty), 4, call_out<I, uint32_t, &I::check_rom_patch>},
};
// Catches an added or dropped row at build time, but not two swapped rows. The literal count in
// the table below has to change together with this one.
static_assert(sizeof(kMethods) / sizeof(kMethods[0]) == 20, "IOtpMgr has twenty methods");

}  // namespace

// The count bounds the server's lookup: cmd 38 reaches the last row, 19, while cmd 40 is refused.
const kidl::InterfaceTable IOtpMgr_table = {"IOtpMgr", kMethods, 20};
