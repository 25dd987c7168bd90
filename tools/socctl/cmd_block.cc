// socctl block kru|rux|dsp query|on|off|unload|config: one request to
// zelproxy's block port, as the normal world's driver makes it, with the
// answer decoded: the status by name, the block's state by the block's own
// numbering, and a saved image configuration as its fields and a
// fingerprint.

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "socctl.h"

namespace {

// The same number means different things per block: 2 is "stopped" for the DSP, which has a partly
// loaded state before it, but "running" for kru and rux. For those two, 3 has no name and comes
// out as "unknown".
const char* state_name(const std::string& block, uint32_t st) {
  if (block == "dsp") {
    switch (st) {
      case 0: return "no firmware";
      case 1: return "partly loaded";
      case 2: return "stopped";
      case 3: return "running";
      case 4: return "halted";
      default: return "unknown";
    }
  }
  switch (st) {
    case 0: return "no firmware";
    case 1: return "stopped";
    case 2: return "running";
    case 4: return "halted";
    default: return "unknown";
  }
}

// Codes without a case here all read "error"; the caller prints the number beside the name, so
// such a status can still be told apart.
const char* status_name(int32_t s) {
  switch (s) {
    case 0: return "ok";
    case ERR_GENERIC: return "coprocessor failure";
    case ERR_INVALID_ARGS: return "invalid arguments";
    case ERR_BAD_STATE: return "bad state";
    case ERR_BUSY: return "busy (wake lock held)";
    case ERR_BAD_LEN: return "bad length";
    default: return "error";
  }
}

// The memcpy allows any alignment. The bytes are taken in host order, so the result is
// little-endian on a little-endian host.
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Prints a fingerprint of all n bytes, then the fields that n is long enough to hold. Eight of the
// 32 digest bytes are shown, as 16 hex digits, enough to compare two saved configurations by eye.
void print_config(const std::string& block, const uint8_t* c, size_t n) {
  uint8_t d[32];
  SHA256(c, n, d);
  printf("config: %zu bytes sha256:", n);
  for (int i = 0; i < 8; i++) printf("%02x", d[i]);
  printf("\n");
  // The last rux field is two bytes at 0x16, so 0x18 bytes are enough here. A shorter rux
  // configuration falls through to the 0x30 check and shows just its fingerprint.
  if (block == "rux" && n >= 0x18) {
    uint16_t off, len;
    std::memcpy(&off, c + 0x14, 2);
    std::memcpy(&len, c + 0x16, 2);
    printf("  protection=%u sysmmu_table=%u bytes @ %u\n", le32(c + 0x0c), len, off);
    return;
  }
  // The furthest word read below is at 0x2c and ends at 0x30.
  if (n < 0x30) return;
  if (block == "kru")
    printf("  security=%u level=%u mappings=%u\n", le32(c + 0x1c), le32(c + 0x20), le32(c + 0x2c));
  else
    printf("  mcu=%u protection=%u\n", le32(c + 0x0c), le32(c + 0x20));
  // DSP parts lie 256 bytes apart, four at most, and a part is printed when its first 0x30 bytes
  // are present. With n = 1024 that gives parts 0 to 3; with n = 300 part 1 would need 256 + 48 =
  // 304 bytes, so just part 0 shows.
  for (size_t part = 0; block == "dsp" && part + 0x30 <= n && part < 1024; part += 256)
    printf("  part %zu mappings=%u\n", part / 256, le32(c + part + 0x2c));
}

// The option strings are shared pointers because CLI11 fills them during parsing, after this
// function has returned, and the callback reads them later still.
socctl::Command setup_block(CLI::App& root) {
  auto block = std::make_shared<std::string>();
  auto action = std::make_shared<std::string>();
  CLI::App* sub = root.add_subcommand("block", "an accelerator block through zelproxy (normal world)");
  sub->add_option("block", *block, "kru, rux or dsp")->required()->check(CLI::IsMember({"kru", "rux", "dsp"}));
  sub->add_option("action", *action, "query, on, off, unload or config")
      ->required()
      ->check(CLI::IsMember({"query", "on", "off", "unload", "config"}));
  return {sub, [block, action](socctl::Context& ctx) {
            auto sim = ctx.connect();
            auto client = sim->attach_normal_world();
            // kipc_connect() takes no client argument, so the normal-world client has to be made
            // current before it.
            client->use();
            const std::string port = "com.ostrell.keslin.zel.morvath." + *block;
            handle_t ch;
            if (kipc_connect(&ch, port.c_str()) < 0) throw std::runtime_error("cannot reach " + port);
            std::vector<uint32_t> req;
            // The first word selects the request and is tested again when the answer is decoded.
            // Unload and config are that one word; the others add an operand, so "on" sends {1,
            // 1}, "off" {1, 4} and "query" {1, 0}.
            if (*action == "unload") req = {2};
            else if (*action == "config") req = {3};
            else req = {1, *action == "query" ? 0u : *action == "on" ? 1u : 4u};
            kipc_send1(ch, req.data(), (uint32_t)(req.size() * 4));
            uevent ev = UEVENT_INITIAL_VALUE(ev);
            // Room for an 8-byte head, with the status in its second word, and up to 2112 bytes of
            // payload.
            std::vector<uint8_t> rsp(2112 + 8);
            // Stays -1 when the wait times out or the channel closes without a message, so the
            // length check below covers these cases too.
            int n = -1;
            if (keslin_wait(ch, &ev, 60000) == 0 && (ev.event & IPC_HANDLE_POLL_MSG))
              n = kipc_recv1(ch, 8, rsp.data(), (uint32_t)rsp.size());
            keslin_close(ch);
            if (n < 8) throw std::runtime_error("no answer from " + port);
            const int32_t status = (int32_t)le32(rsp.data() + 4);
            printf("status: %d (%s)\n", status, status_name(status));
            if (status == 0 && req[0] == 1 && n >= 12) {
              uint32_t st = le32(rsp.data() + 8);
              printf("state: %u (%s)\n", st, state_name(*block, st));
            }
            if (status == 0 && req[0] == 3) print_config(*block, rsp.data() + 8, (size_t)n - 8);
            // A status other than 0 from the block exits with 3; getting no answer leaves through
            // an exception instead.
            return status == 0 ? 0 : 3;
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_block);
