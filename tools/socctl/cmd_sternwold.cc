// socctl commands for sternwold and the OTP controller:
//   otp show                 the OTP state decoded (committed counters, status
//                            words, black key present or not, the four flags)
//   otp read ADDR [COUNT]    fuse words through the controller (key rows are
//                            only ever reported as present or absent)
//   otp program ADDR...      blow fuse bits through the controller (bits only
//                            ever go from 0 to 1)
//   otp bootdata OFFSET HEX  write bootloader data into the AP SRAM
//   otp call METHOD [ARG]    call an IOtpMgr method (or boot_done) as the
//                            normal world; --mock for the mock port
//   otp [NAME...]            without a subcommand: the coprocessor's fuse
//                            fields decoded (cmd_morvath.cc)
//   sysstate FLAG            query a system-state flag as a secure app
// The controller is driven with sternwold's own device layer, through a
// client that has sternwold's windows.

#include <cinttypes>
#include <cstring>
#include <vector>

#include "boot_done.h"
#include "keslin/syscalls.h"
#include "morvath_otp.h"
#include "kipc/kipc.h"
#include "otp_dev.h"
#include "otp_err.h"
#include "otp_mgr.h"
#include "otp_mgr_service.h"
#include "../../tz/app/sternwold/otp_regs.h"  // morvath has one of the same name
#include "socctl.h"
#include "sternwold_config.h"
#include "sys_state.h"

namespace {

// Works on sternwold's OTP controller directly and over kipc. show, read, program and bootdata use
// a Bench, which maps the controller and the SRAM and sets the globals of sternwold's device
// layer, so it must exist before a function of that layer runs. call and sysstate, and show for
// its flags, build messages and send them with round_trip. The client that last called use() is
// the one a message is sent as, which is why those paths attach another client first. Without a
// subcommand, otp hands over to morvath_otp_fields.
constexpr char kApp[] = "sternwold";
// The identity socctl takes to query system state.
constexpr char kSecureUuid[] = "736f6363-746c-0000-0000-000000000001";

// Reads two digits per byte, so "0a10" gives 0x0a and 0x10. An odd number of digits throws, as the
// last one would be half a byte.
std::vector<uint8_t> bytes_of(const std::string& hex) {
  if (hex.size() % 2) throw std::runtime_error("odd number of hex digits");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Base 0 follows the prefix: 0x2c00 and 11264 are the same address, and a leading 0 alone means
// octal.
uint32_t number(const std::string& s) { return (uint32_t)std::stoul(s, nullptr, 0); }

// True for bit addresses from 0x2c00 up to but not including 0x2e00, which is 512 bits or 16
// words. otp read does no fuse read for such an address.
bool key_row(uint32_t addr) { return addr >= 0x2c00 && addr < 0x2e00; }

// A client with sternwold's windows, the controller and the SRAM mapped.
struct Bench {
  // Declared before client, so it is destroyed after it and the connection outlasts the client
  // made from it.
  std::unique_ptr<socsim::client::Sim> sim;
  std::unique_ptr<socsim::client::Client> client;

  // Attaches under sternwold's app name and calls use() before mapping, so that the windows are
  // mapped as that app. A window that does not map throws, so a finished Bench has both.
  explicit Bench(const socctl::Context& ctx) : sim(ctx.connect()) {
    client = sim->attach(socsim::Cpu::kMain, socsim::Uuid{}, kApp, "socctl");
    client->use();
    const uint32_t rw = KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE;
    void* va = nullptr;
    if (keslin_mmap(&va, 0x10000, rw, 23) < 0) throw std::runtime_error("no OTP controller window");
    // otp_sfr, ap_sram and otp_cur_ops are globals shared with the device layer, so a later Bench
    // would replace the values of an earlier one.
    otp_sfr = static_cast<volatile uint32_t*>(va);
    if (keslin_mmap(&va, 0x10000, rw, 24) < 0) throw std::runtime_error("no AP SRAM window");
    ap_sram = static_cast<volatile uint8_t*>(va);
    otp_cur_ops = &otp_hw_ops;
    otp_hw_side_write_latch = 1;  // a bench programmer does no side writes
  }
};

// One exchange on a fresh channel; empty when no reply came, *timed_out
// telling a silent port from a closed channel. (Fusing a key is many
// controller programs: allow it time.)
std::vector<uint8_t> round_trip(const char* port, const std::vector<uint8_t>& msg,
                                bool* timed_out = nullptr) {
  // The flag asks connect to wait for a port that is not there yet. A caller that must not hang on
  // a missing service checks with wait_port first, as otp show does.
  long ch = keslin_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
  if (ch < 0) throw std::runtime_error(std::string("cannot connect to ") + port);
  const handle_t chan = (handle_t)ch;
  std::vector<uint8_t> reply;
  if (timed_out) *timed_out = false;
  // If the whole message did not go out, there is no answer to wait for: the reply stays empty and
  // the channel is still closed below.
  if (kipc_send1(chan, msg.data(), (uint32_t)msg.size()) == (int)msg.size()) {
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    long w = keslin_wait(chan, &ev, 60000);
    // The caller sees an empty reply either way; this flag is what separates a silent service from
    // one that ended the exchange.
    if (w == ERR_TIMED_OUT && timed_out) *timed_out = true;
    if (w == 0 && (ev.event & IPC_HANDLE_POLL_MSG)) {
      uint8_t buf[512];
      int n = kipc_recv1(chan, 0, buf, sizeof buf);
      if (n > 0) reply.assign(buf, buf + n);
    }
  }
  keslin_close(chan);
  return reply;
}

// Packs 32-bit words lowest byte first, so words({2, 0}) gives 02 00 00 00 00 00 00 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(w >> (8 * i)));
  return out;
}

// A system-state flag as a secure app; false with the status when refused.
bool query_flag(uint32_t flag, uint64_t* value, int32_t* status) {
  std::vector<uint8_t> r = round_trip(SYS_STATE_PORT, words({SYSTEM_STATE_CMD_GET_FLAG, 0, flag}));
  if (r.size() < 8) throw std::runtime_error("no answer from the system-state port");
  // The status is at byte 4, which the size check above has made sure of. memcpy is used because a
  // byte buffer need not be aligned for a wider type.
  memcpy(status, r.data() + 4, 4);
  // A full answer is 24 bytes with the value at byte 16. For any other length the result is false
  // even with a zero status, and *value is left as it was.
  if (*status != 0 || r.size() != 24) return false;
  memcpy(value, r.data() + 16, 8);
  return true;
}

socctl::Command setup_otp(CLI::App& root) {
  struct Opts {
    // Filled by whichever of read, program and bootdata is given. They can share it because at
    // most one subcommand is accepted.
    std::vector<std::string> args;
    std::string method, arg;
    bool mock = false;
    std::vector<std::string> fields;
  };
  auto o = std::make_shared<Opts>();
  CLI::App* otp = root.add_subcommand("otp", "the OTP controller and sternwold's OTP manager");
  // None at all is allowed too: that form prints the coprocessor's fuse fields.
  otp->require_subcommand(0, 1);
  otp->add_option("field", o->fields,
                  "without a subcommand: the coprocessor's fuse fields to print (default: all)");
  CLI::App* show = otp->add_subcommand("show", "the OTP state decoded");
  CLI::App* read = otp->add_subcommand("read", "fuse words at a bit address");
  read->add_option("args", o->args, "ADDR [COUNT]")->required()->expected(1, 2);
  CLI::App* program = otp->add_subcommand("program", "blow fuse bits");
  program->add_option("args", o->args, "bit addresses")->required();
  CLI::App* bootdata = otp->add_subcommand("bootdata", "write bootloader data into the AP SRAM");
  bootdata->add_option("args", o->args, "OFFSET HEX")->required()->expected(2);
  CLI::App* call = otp->add_subcommand("call", "call a method as the normal world");
  call->add_option("method", o->method, "IOtpMgr method name, or boot_done")->required();
  call->add_option("arg", o->arg, "input: a number, 32 bytes hex, or key hex + block hex");
  call->add_flag("--mock", o->mock, "the mock OTP manager port");

  return {otp, [=](socctl::Context& ctx) -> int {
            // Must return before the Bench is made: this path attaches its own client on the zel
            // CPU and uses none of sternwold's windows.
            if (otp->get_subcommands().empty()) return morvath_otp_fields(ctx, o->fields);
            Bench bench(ctx);
            if (*show) {
              const std::string st = bench.sim->device_state("otp");
              printf("secure boot: %s\n", otp_sfr_read(OTP_SFR_SECURE_BOOT) & OTP_SECURE_BOOT_BIT ? "on" : "off");
              printf("CM status: 0x%08x 0x%08x (provisioned %d, ready for provision %d)\n",
                     otp_sfr_read(OTP_SFR_CM_STATUS0), otp_sfr_read(OTP_SFR_CM_STATUS1),
                     (otp_mgr_provisioning_status() & OTP_CM_STATUS_PROVISIONED) ? 1 : 0,
                     (otp_mgr_provisioning_status() & OTP_CM_STATUS_READY_FOR_PROVISION) ? 1 : 0);
              printf("CM version: 0x%08x 0x%08x\n", otp_sfr_read(OTP_SFR_CM_VERSION0),
                     otp_sfr_read(OTP_SFR_CM_VERSION1));
              printf("committed versions: NS_AP %u S_AP %u\n", otp_mgr_ar_committed(OTP_AR_NS_AP),
                     otp_mgr_ar_committed(OTP_AR_S_AP));
              // Only the presence of the key is looked up, in the state text fetched above.
              printf("black key: %s\n", st.find("black_key=present") != std::string::npos ? "present" : "absent");
              // Limited to 2 seconds. If sternwold does not serve the port, the lines above have
              // been printed already and the command still returns 0.
              if (!bench.sim->wait_port(socsim::Cpu::kMain, SYS_STATE_PORT, 2000)) {
                printf("flags: sternwold is not serving\n");
                return 0;
              }
              socsim::Uuid uuid;
              socsim::parse_uuid(kSecureUuid, &uuid);
              // The flags are asked for as a secure app. The registers were read before this
              // because use() switches away from the Bench's client.
              auto app = bench.sim->attach(socsim::Cpu::kMain, uuid, "", "socctl-secure");
              app->use();
              const char* names[] = {"provisioning allowed", "app state", "rollback state", "provisioned"};
              // Flag ids start at 1 and the names at index 0, hence f - 1: flag 4 is
              // "provisioned". A refused flag does not end the loop.
              for (uint32_t f = 1; f <= 4; f++) {
                uint64_t v = 0;
                int32_t status = 0;
                if (query_flag(f, &v, &status))
                  printf("flag %u (%s): %" PRIu64 "\n", f, names[f - 1], v);
                else
                  printf("flag %u (%s): refused (%d)\n", f, names[f - 1], status);
              }
              return 0;
            }
            if (*read) {
              const uint32_t addr = number(o->args[0]);
              const uint32_t count = o->args.size() > 1 ? number(o->args[1]) : 1;
              for (uint32_t i = 0; i < count; i++) {
                // Addresses count bits, so the next word is 32 further on: ADDR 0x100 with COUNT 3
                // reads 0x100, 0x120 and 0x140.
                const uint32_t a = addr + 32 * i;
                uint32_t w = 0;
                // For a key row the 0 is just a filler and w stays 0; the branch for key rows
                // comes first below, so neither is shown.
                int rc = key_row(a) ? 0 : otp_hw_ops.otp_read_words(a, &w, 1);
                if (key_row(a))
                  printf("0x%04x: key row (see otp show)\n", a);
                else if (rc)
                  printf("0x%04x: %s (%d)\n", a, otp_mgr_result_name(rc), rc);
                else
                  printf("0x%04x: 0x%08x\n", a, w);
              }
              return 0;
            }
            if (*program) {
              for (const std::string& s : o->args) {
                const uint32_t a = number(s);
                int rc = otp_hw_bit_program(a);
                printf("0x%04x: %s\n", a, otp_mgr_result_name(rc));
                // Stops at the first failure. Bits named before it are already blown and stay so,
                // and the ones after it are not tried.
                if (rc) return 1;
              }
              return 0;
            }
            if (*bootdata) {
              const uint32_t off = number(o->args[0]);
              const std::vector<uint8_t> b = bytes_of(o->args[1]);
              // off is compared first so that the subtraction cannot wrap round to a huge number.
              // An off equal to the size passes only with no bytes to write.
              if (off > STERNWOLD_AP_SRAM_SIZE || b.size() > STERNWOLD_AP_SRAM_SIZE - off)
                throw std::runtime_error("outside the AP SRAM");
              // Copied byte by byte because ap_sram is volatile, and memcpy does not take a
              // volatile pointer.
              for (size_t i = 0; i < b.size(); i++) ap_sram[off + i] = b[i];
              return 0;
            }
            // call
            auto ns = bench.sim->attach_normal_world();
            // Has to come before round_trip connects, or the call would go out as the Bench's
            // client and not as the normal world.
            ns->use();
            const bool boot_done = o->method == "boot_done";
            const kidl::InterfaceTable& t = boot_done ? IBootDone_table : IOtpMgr_table;
            // Valid ids run from 0 to count - 1, so count itself can stand for "not found".
            uint32_t id = t.count;
            for (uint32_t i = 0; i < t.count; i++)
              if (o->method == t.methods[i].name) id = i;
            if (id == t.count) throw std::runtime_error("no such method: " + o->method);
            const kidl::Method& m = t.methods[id];
            std::vector<uint8_t> body(m.req_size, 0);
            // The method's request size decides how arg is read: 8 bytes is a number, the size of
            // otp_black_key_req is key and block in hex, and any other size above 1 is plain hex
            // of just that length. For 0 or 1 byte arg is ignored and the body stays zero.
            if (m.req_size == 8) {
              const uint64_t v = std::stoull(o->arg, nullptr, 0);
              memcpy(body.data(), &v, 8);
            } else if (m.req_size == sizeof(otp_black_key_req)) {
              std::vector<uint8_t> kb = bytes_of(o->arg);
              if (kb.size() != 48) throw std::runtime_error("want 32 key bytes and 16 block bytes in hex");
              // The checksum covers all 48 bytes, the key and the block, and is placed right
              // behind them at offset 48.
              const uint32_t crc = otp_mgr_crc32(kb.data(), kb.size());
              memcpy(body.data(), kb.data(), 48);
              memcpy(body.data() + 48, &crc, 4);
            } else if (m.req_size > 1) {
              std::vector<uint8_t> b = bytes_of(o->arg);
              if (b.size() != m.req_size) throw std::runtime_error("wrong input length");
              body = b;
            }
            // The first word is twice the method id and the second is 0, so method 3 starts with
            // 06 00 00 00 and four zero bytes. The body follows at byte 8.
            std::vector<uint8_t> msg = words({2 * id, 0});
            msg.insert(msg.end(), body.begin(), body.end());
            std::fill(body.begin(), body.end(), 0);
            // boot_done has one port, so --mock makes a difference only for the IOtpMgr methods.
            const char* port = boot_done ? BOOT_DONE_PORT : o->mock ? OTP_MGR_MOCK_PORT : OTP_MGR_PORT;
            bool timed_out = false;
            std::vector<uint8_t> r = round_trip(port, msg, &timed_out);
            std::fill(msg.begin(), msg.end(), 0);
            // The result code sits at bytes 8 to 11, so a shorter answer has no complete result
            // and is reported as no reply.
            if (r.size() < 12) {
              printf("%s: no reply (%s)\n", m.name, timed_out ? "timed out" : "channel closed");
              return 1;
            }
            int32_t rc;
            memcpy(&rc, r.data() + 8, 4);
            printf("%s: %s (%d)", m.name, otp_mgr_result_name(rc), rc);
            const size_t n = r.size() - 12;
            const uint8_t* out = r.data() + 12;
            // The output is formatted by its size, and 8 bytes normally means one 64-bit number.
            // This method's 8 bytes are two 32-bit words, so it has to be picked out by name
            // first. A size without a branch prints the result alone.
            if (n == 8 && strcmp(m.name, "read_check_soc_fuse_condition") == 0) {
              uint32_t code, value;
              memcpy(&code, out, 4);
              memcpy(&value, out + 4, 4);
              printf(" code=0x%x value=0x%08x", code, value);
            } else if (n == 8) {
              uint64_t v;
              memcpy(&v, out, 8);
              printf(" value=0x%016" PRIx64, v);
            } else if (n == 4) {
              uint32_t v;
              memcpy(&v, out, 4);
              printf(" value=0x%08x", v);
            } else if (n == 2) {
              printf(" asb=%u/%u", out[0], out[1]);
            }
            printf("\n");
            // Any complete answer returns 0, even when rc is an error, so a script has to read the
            // printed result.
            return 0;
          }};
}

socctl::Command setup_sysstate(CLI::App& root) {
  // The default identity is stored up front, and --uuid overwrites it during parsing.
  auto o = std::make_shared<std::pair<uint32_t, std::string>>(0, kSecureUuid);
  CLI::App* sub = root.add_subcommand("sysstate", "query a system-state flag as a secure app");
  sub->add_option("flag", o->first, "flag id (1 to 4)")->required();
  sub->add_option("--uuid", o->second, "identity of the secure app");
  return {sub, [o](socctl::Context& ctx) {
            auto sim = ctx.connect();
            socsim::Uuid uuid;
            // The text can come from the command line, so a bad one is stopped here, before a
            // client is attached with it.
            if (!socsim::parse_uuid(o->second, &uuid)) throw std::runtime_error("not a uuid");
            auto app = sim->attach(socsim::Cpu::kMain, uuid, "", "socctl-secure");
            app->use();
            uint64_t v = 0;
            int32_t status = 0;
            // A refusal is printed with its status and returns 1, whereas a port that gives no
            // usable answer makes query_flag throw.
            if (!query_flag(o->first, &v, &status)) {
              printf("flag %u: refused (%d)\n", o->first, status);
              return 1;
            }
            printf("flag %u: %" PRIu64 "\n", o->first, v);
            return 0;
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_otp);
SOCCTL_COMMAND(setup_sysstate);
