// socctl send: one message to a port as the normal world or a chosen
// identity; the reply printed in hex.

#include <vector>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socctl.h"

namespace {

// Sends the bytes of a hex string to a port as one message and prints the reply in hex. The text
// is checked before the simulator is contacted, and bad input returns 2. Then a client is attached
// for the chosen CPU and identity, and waiting for the port, connecting, sending, waiting and
// receiving follow in turn; a failure at one of them prints its own message and returns 1.
constexpr uint32_t kMaxReply = 64 * 1024;

struct SendOpts {
  std::string port, hex, cpu = "main", uuid;
  // Limits the wait for the port and then, separately, the wait for the reply.
  uint32_t timeout_ms = 5000;
};

int send(const socctl::Context& ctx, const SendOpts& o) {
  std::vector<uint8_t> msg;
  if (!socctl::parse_hex(o.hex, &msg)) {
    fprintf(stderr, "socctl: not a hex string: %s\n", o.hex.c_str());
    return 2;
  }
  socsim::Uuid uuid{};
  // An omitted uuid skips the parsing and leaves the default identity; one that is given must
  // parse.
  if (!o.uuid.empty() && !socsim::parse_uuid(o.uuid, &uuid)) {
    fprintf(stderr, "socctl: not a uuid: %s\n", o.uuid.c_str());
    return 2;
  }
  // CLI11 lets through just "main" and "zel", so whatever is not "zel" is the main CPU.
  socsim::Cpu cpu = o.cpu == "zel" ? socsim::Cpu::kZel : socsim::Cpu::kMain;

  auto sim = ctx.connect();
  auto client = sim->attach(cpu, uuid, "", "socctl");
  client->use();

  // Wait (bounded) for the port, so a request right after boot finds it; a
  // name that never appears is an error here.
  if (!sim->wait_port(cpu, o.port, o.timeout_ms)) {
    fprintf(stderr, "socctl: no port %s on the %s CPU\n", o.port.c_str(), o.cpu.c_str());
    return 1;
  }
  long chan = keslin_connect(o.port.c_str(), 0);
  if (chan < 0) {
    fprintf(stderr, "socctl: connect to %s failed (%ld)\n", o.port.c_str(), chan);
    return 1;
  }
  int rc = kipc_send1(static_cast<handle_t>(chan), msg.data(), static_cast<uint32_t>(msg.size()));
  // Tested ahead of the general failure check below, so that a closed channel gets its own
  // message.
  if (rc == ERR_CHANNEL_CLOSED) {
    // A refused connection may be closed before the request goes out.
    fprintf(stderr, "socctl: the service closed the channel (before the request)\n");
    return 1;
  }
  if (rc < 0) {
    fprintf(stderr, "socctl: send failed (%d)\n", rc);
    return 1;
  }
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  long w = keslin_wait(static_cast<handle_t>(chan), &ev, o.timeout_ms);
  if (w < 0) {
    fprintf(stderr, "socctl: no reply (%ld)\n", w);
    return 1;
  }
  // The wait also succeeds when the peer closes the channel, so the message bit decides whether
  // there is something to receive.
  if (!(ev.event & IPC_HANDLE_POLL_MSG)) {
    fprintf(stderr, "socctl: the service closed the channel (events 0x%x)\n", ev.event);
    return 1;
  }
  std::vector<uint8_t> reply(kMaxReply);
  int n = kipc_recv1(static_cast<handle_t>(chan), 0, reply.data(), kMaxReply);
  if (n < 0) {
    fprintf(stderr, "socctl: receive failed (%d)\n", n);
    return 1;
  }
  // The received length bounds the loop, not the buffer size; an empty reply prints just the line
  // end.
  for (int i = 0; i < n; i++) printf("%02x", reply[i]);
  printf("\n");
  keslin_close(static_cast<handle_t>(chan));
  return 0;
}

socctl::Command setup_send(CLI::App& root) {
  auto o = std::make_shared<SendOpts>();
  CLI::App* sub = root.add_subcommand("send", "send one message and print the reply in hex");
  sub->add_option("port", o->port, "port name")->required();
  sub->add_option("hex", o->hex, "message bytes in hex")->required();
  sub->add_option("--cpu", o->cpu, "CPU of the sender")->check(CLI::IsMember({"main", "zel"}));
  sub->add_option("--uuid", o->uuid, "identity of the sender (default: the normal world)");
  sub->add_option("--timeout", o->timeout_ms, "reply wait in ms")->capture_default_str();
  return {sub, [o](socctl::Context& ctx) { return send(ctx, *o); }};
}

}  // namespace

SOCCTL_COMMAND(setup_send);
