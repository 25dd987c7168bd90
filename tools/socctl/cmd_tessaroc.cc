// socctl tessaroc: one request to the boot certificate chain service, its
// reply decoded by tessaroc's decoder (bcc_check.py, python3-cbor2): the
// status by name, COSE_Key fields, each certificate's algorithm and claims
// by name; CDIs as fingerprints unless --reveal.
//
//   socctl tessaroc bcc|artifacts|sign|deprivilege [--uuid U] [--test-mode N]
//       [--alg N] [--data HEX] [--aad HEX] [--context N] [--out FILE] [--reveal]
//
// The request goes out as the identity given (default: the normal world);
// --out keeps the reply's payload in FILE.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socctl.h"

namespace {

// Packs the options into one little-endian message, exchanges it with the service over a kernel
// IPC channel, and passes the raw reply to an external Python decoder, which does the printing.
// setup_tessaroc declares the options and remembers which subcommand was parsed; the runner it
// returns gives that row's command number and decoder kind to request, which does the rest. Order
// matters in request: the client is attached and put in use before the connection is made, and the
// temporary reply file is overwritten before it is unlinked.
constexpr char kPort[] = "com.ostrell.keslin.tessaroc";
constexpr uint32_t kMaxReply = 3084;

struct Opts {
  std::string uuid, data, aad, out;
  uint32_t test_mode = 0;
  // EdDSA in the COSE registry; request sends it as a 16-bit two's complement value, so -8 goes
  // out as f8 ff.
  int alg = -8;
  uint64_t context = 0;
  bool reveal = false;
  // Spent up to twice, on the port and then on the reply, so the default allows 40 seconds in all.
  uint32_t timeout_ms = 20000;
};

// Appends the low n bytes of v, least significant first, so put(b, 0x0102, 4) adds 02 01 00 00; n
// may be at most 8.
void put(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

std::string python() {
  return std::system("python3 -c 'import cbor2, cryptography' 2>/dev/null") == 0
             ? "python3"
             : "/usr/bin/python3";
}

int request(const socctl::Context& ctx, uint32_t cmd, const char* kind, const Opts& o) {
  std::vector<uint8_t> data, aad;
  if (!socctl::parse_hex(o.data, &data) || !socctl::parse_hex(o.aad, &aad)) {
    fprintf(stderr, "socctl: --data and --aad are hex\n");
    return 2;
  }
  socsim::Uuid uuid{};
  if (!o.uuid.empty() && !socsim::parse_uuid(o.uuid, &uuid)) {
    fprintf(stderr, "socctl: not a uuid: %s\n", o.uuid.c_str());
    return 2;
  }
  // Commands other than 2 send just these 16 bytes. Signing adds 8 bytes of algorithm and lengths,
  // then the items: 3 bytes of data without aad make 16 + 8 + 3 = 27.
  std::vector<uint8_t> msg;
  put(msg, cmd, 4);
  put(msg, o.test_mode, 4);
  put(msg, o.context, 8);
  if (cmd == 2) {
    put(msg, (uint16_t)(int16_t)o.alg, 2);
    put(msg, data.size(), 2);
    put(msg, aad.size(), 4);
    msg.insert(msg.end(), data.begin(), data.end());
    msg.insert(msg.end(), aad.begin(), aad.end());
  }

  auto sim = ctx.connect();
  auto client = sim->attach(socsim::Cpu::kMain, uuid, "", "socctl");
  client->use();
  if (!sim->wait_port(socsim::Cpu::kMain, kPort, o.timeout_ms)) {
    fprintf(stderr, "socctl: no port %s (tessaroc not serving yet)\n", kPort);
    return 1;
  }
  long chan = keslin_connect(kPort, 0);
  if (chan < 0) {
    fprintf(stderr, "socctl: connect to %s failed (%ld)\n", kPort, chan);
    return 1;
  }
  // The first error stays in rc and skips the later steps: a failed send skips the wait, and a
  // failed wait skips the receive.
  int rc = kipc_send1((handle_t)chan, msg.data(), (uint32_t)msg.size());
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  if (rc >= 0 && keslin_wait((handle_t)chan, &ev, o.timeout_ms) < 0) rc = ERR_TIMED_OUT;
  // A refused channel may be closed before the request goes out.
  if (rc == ERR_CHANNEL_CLOSED || (rc >= 0 && !(ev.event & IPC_HANDLE_POLL_MSG))) {
    fprintf(stderr, "socctl: tessaroc closed the channel without a reply (refused)\n");
    keslin_close((handle_t)chan);
    return 1;
  }
  std::vector<uint8_t> reply(kMaxReply);
  int n = rc < 0 ? rc : kipc_recv1((handle_t)chan, 12, reply.data(), kMaxReply);
  keslin_close((handle_t)chan);
  if (n < 0) {
    fprintf(stderr, "socctl: no reply (%d)\n", n);
    return 1;
  }
  reply.resize(n);
  char tmpl[] = "/tmp/socctl-tessaroc-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return 1;
  bool ok = write(fd, reply.data(), reply.size()) == (ssize_t)reply.size();
  close(fd);
  std::string cmdline = python() + " " TESSAROC_DECODER " reply " + kind + " " + tmpl;
  if (o.reveal) cmdline += " --reveal";
  if (!o.out.empty()) cmdline += " --out '" + o.out + "'";
  // After a short write the decoder would see a truncated reply, so it is not run, but the
  // clean-up still is.
  int st = ok ? std::system(cmdline.c_str()) : 1;
  // The reply may hold CDIs.
  std::vector<uint8_t> zero(reply.size());
  if ((fd = open(tmpl, O_WRONLY)) >= 0) {
    if (write(fd, zero.data(), zero.size()) < 0) st = 1;
    close(fd);
  }
  unlink(tmpl);
  return st == 0 ? 0 : 1;
}

socctl::Command setup_tessaroc(CLI::App& root) {
  auto o = std::make_shared<Opts>();
  CLI::App* sub = root.add_subcommand("tessaroc", "the boot certificate chain service");
  sub->require_subcommand(1);
  struct Sub {
    const char* name;
    const char* help;
    uint32_t cmd;
    const char* kind;
  };
  static const Sub subs[] = {
      {"bcc", "the boot certificate chain", 4, "bcc"},
      {"artifacts", "the DICE artifacts", 6, "artifacts"},
      {"sign", "data signed with the chain's leaf key", 2, "sign"},
      {"deprivilege", "end the normal world's access for good", 8, "none"},
  };
  // Null until a subcommand's callback fires; require_subcommand(1) makes the parser reject a line
  // without one, so the runner need not test it.
  auto chosen = std::make_shared<const Sub*>(nullptr);
  for (const Sub& s : subs) {
    CLI::App* c = sub->add_subcommand(s.name, s.help);
    c->callback([chosen, &s] { *chosen = &s; });
    // The options belong to the parent, and this lets them follow the subcommand's name, as in
    // sign --data 00.
    c->fallthrough();
  }
  sub->add_option("--uuid", o->uuid, "identity of the client (default: the normal world)");
  sub->add_option("--test-mode", o->test_mode, "test_mode word");
  sub->add_option("--alg", o->alg, "COSE algorithm of a signature")->capture_default_str();
  sub->add_option("--data", o->data, "data to sign (hex)");
  sub->add_option("--aad", o->aad, "external additional data (hex)");
  sub->add_option("--context", o->context, "context word of an artifacts request");
  sub->add_option("--out", o->out, "keep the payload in this file");
  sub->add_flag("--reveal", o->reveal, "show CDIs in full");
  sub->add_option("--timeout", o->timeout_ms, "wait for the port and reply, ms")
      ->capture_default_str();
  return {sub, [o, chosen](socctl::Context& ctx) {
            const Sub* s = *chosen;
            return request(ctx, s->cmd, s->kind, *o);
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_tessaroc);
