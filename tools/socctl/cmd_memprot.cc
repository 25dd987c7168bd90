// socctl pravolen and socctl quessar: one protection request to the
// memory-protection apps as the normal world, the answer decoded.
//   pravolen BLOCK SEQ on|off   BLOCK by name (FE, MCSC, RGBP, YUVP, MCFP)
//                               or id; the reply is the bare status word
//   quessar ID on|off           the reply is {0x80000000, status}
// The status prints as "ok", the OS code's name ("ERR_INVALID_ARGS (-8)"),
// or "monitor result N" for anything else (a result word of the secure
// monitor). Exit status 0 for "ok", 1 otherwise.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socctl.h"

namespace {

const char* const kErrNames[] = {
    "ERR_GENERIC", "ERR_NOT_FOUND", "ERR_NOT_READY", "ERR_NO_MSG", "ERR_NO_MEMORY",
    "ERR_ALREADY_STARTED", "ERR_NOT_VALID", "ERR_INVALID_ARGS", "ERR_NOT_ENOUGH_BUFFER",
    "ERR_NOT_SUSPENDED", "ERR_OBJECT_DESTROYED", "ERR_NOT_BLOCKED", "ERR_TIMED_OUT",
    "ERR_ALREADY_EXISTS", "ERR_CHANNEL_CLOSED", "ERR_OFFLINE", "ERR_NOT_ALLOWED", "ERR_BAD_PATH",
    "ERR_ALREADY_MOUNTED", "ERR_IO", "ERR_NOT_DIR", "ERR_NOT_FILE", "ERR_RECURSE_TOO_DEEP",
    "ERR_NOT_SUPPORTED", "ERR_TOO_BIG", "ERR_CANCELLED", "ERR_NOT_IMPLEMENTED",
    "ERR_CHECKSUM_FAIL", "ERR_CRC_FAIL", "ERR_CMD_UNKNOWN", "ERR_BAD_STATE", "ERR_BAD_LEN",
    "ERR_BUSY", "ERR_THREAD_DETACHED", "ERR_I2C_NACK", "ERR_ALREADY_EXPIRED", "ERR_OUT_OF_RANGE",
    "ERR_NOT_CONFIGURED", "ERR_NOT_MOUNTED", "ERR_FAULT", "ERR_NO_RESOURCES", "ERR_BAD_HANDLE",
    "ERR_ACCESS_DENIED", "ERR_PARTIAL_WRITE",
};
static_assert(sizeof(kErrNames) / sizeof(kErrNames[0]) == 44, "-1 to -44");

const struct {
  const char* name;
  uint32_t id;
} kBlocks[] = {{"FE", 14}, {"MCSC", 6}, {"RGBP", 16}, {"YUVP", 17}, {"MCFP", 15}};

int print_status(int32_t status) {
  if (status == 0) {
    printf("ok\n");
    return 0;
  }
  if (status < 0 && status >= -44)
    printf("%s (%d)\n", kErrNames[-status - 1], status);
  else
    printf("monitor result %d\n", status);
  return 1;
}

// One request on a fresh channel as the normal world; the reply, or throws.
std::vector<uint8_t> exchange(const socctl::Context& ctx, const char* port,
                              std::initializer_list<uint32_t> words) {
  auto sim = ctx.connect();
  auto ns = sim->attach_normal_world();
  ns->use();
  if (!sim->wait_port(socsim::Cpu::kMain, port, 5000))
    throw std::runtime_error(std::string("no port ") + port + " (is the app running?)");
  long chan = keslin_connect(port, 0);
  if (chan < 0) throw std::runtime_error("connect to " + std::string(port) + " failed (" + std::to_string(chan) + ")");
  std::vector<uint32_t> msg(words);
  const uint32_t len = (uint32_t)(msg.size() * 4);
  if (kipc_send1((handle_t)chan, msg.data(), len) != (int)len)
    throw std::runtime_error("the request could not be sent");
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  long w = keslin_wait((handle_t)chan, &ev, 20000);
  std::vector<uint8_t> reply(16);
  int n = w == 0 && (ev.event & IPC_HANDLE_POLL_MSG)
              ? kipc_recv1((handle_t)chan, 0, reply.data(), (uint32_t)reply.size())
              : -1;
  keslin_close((handle_t)chan);
  if (n < 0) throw std::runtime_error("no reply from " + std::string(port));
  reply.resize((size_t)n);
  return reply;
}

uint32_t op_of(const std::string& onoff) {
  if (onoff == "on") return 1;
  if (onoff == "off") return 2;
  throw CLI::ValidationError("on|off", "not on or off: " + onoff);
}

uint32_t block_of(const std::string& text) {
  for (const auto& b : kBlocks)
    if (strcasecmp(text.c_str(), b.name) == 0) return b.id;
  return (uint32_t)std::stoul(text, nullptr, 0);
}

uint32_t rd32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, b.data() + at, 4);
  return v;
}

socctl::Command setup_pravolen(CLI::App& root) {
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* sub = root.add_subcommand("pravolen", "camera block protection on or off (as the normal world)");
  sub->add_option("args", *args, "BLOCK SEQ on|off")->required()->expected(3);
  return {sub, [args](socctl::Context& ctx) {
            const uint32_t op = op_of((*args)[2]);
            std::vector<uint8_t> r =
                exchange(ctx, "com.ostrell.keslin.pravolen",
                         {0x3e0eac1c, 0x5ec10000, block_of((*args)[0]),
                          (uint32_t)std::stoul((*args)[1], nullptr, 0), op});
            if (r.size() != 4) throw std::runtime_error("a reply of " + std::to_string(r.size()) + " bytes");
            return print_status((int32_t)rd32(r, 0));
          }};
}

socctl::Command setup_quessar(CLI::App& root) {
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* sub = root.add_subcommand("quessar", "media protection id on or off (as the normal world)");
  sub->add_option("args", *args, "ID on|off")->required()->expected(2);
  return {sub, [args](socctl::Context& ctx) {
            const uint32_t on = op_of((*args)[1]) == 1 ? 1 : 0;
            std::vector<uint8_t> r = exchange(ctx, "com.ostrell.keslin.quessar",
                                              {0, (uint32_t)std::stoul((*args)[0], nullptr, 0), on});
            if (r.size() != 8 || rd32(r, 0) != 0x80000000)
              throw std::runtime_error("a malformed reply of " + std::to_string(r.size()) + " bytes");
            return print_status((int32_t)rd32(r, 4));
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_pravolen);
SOCCTL_COMMAND(setup_quessar);
