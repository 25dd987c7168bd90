// socctl kdn: the KDN Bridge's mailbox commands 70 to 75 on kennary's port,
// sent with the bridge's identity (the profile value "kennary.bridge_uuid")
// and a 4096-byte memory handle. Prints the status by name, the value, a
// blob decoded, and a raw secret as a fingerprint unless --reveal.

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "fingerprint.h"
#include "kdn.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "mbox_status.h"
#include "socctl.h"

namespace {

constexpr char kPort[] = "com.ostrell.zel.kdn";
constexpr uint32_t kBufSize = 4096;

struct KdnOpts {
  std::string action;  // the chosen subcommand
  std::string key, blob;
  uint32_t slot = 0, a = 0, b = 0;
  bool reveal = false;
  uint32_t timeout_ms = 5000;
};

std::vector<uint8_t> from_hex(const std::string& text) {
  std::vector<uint8_t> out;
  if (!socctl::parse_hex(text, &out)) throw std::runtime_error("not a hex string: " + text);
  return out;
}

using socsim::kdn::to_hex;

void print_blob(const uint8_t* p) {
  const kdn_key_blob* b = reinterpret_cast<const kdn_key_blob*>(p);
  printf("blob: %s\n", to_hex(p, KDN_BLOB_SIZE).c_str());
  printf("  version: %u\n", b->version);
  printf("  kind: %s\n", (b->flags & KDN_BLOB_FLAG_PER_BOOT) ? "per-boot" : "persistent");
  printf("  flags: 0x%02x\n", b->flags);
  printf("  key size: %u\n", b->key_size[0] | b->key_size[1] << 8);
  printf("  salt: %s\n", to_hex(b->salt, sizeof b->salt).c_str());
  printf("  iv: %s\n", to_hex(b->iv, sizeof b->iv).c_str());
  printf("  tag: %s\n", to_hex(b->tag, sizeof b->tag).c_str());
}

struct Request {
  uint32_t cmd;
  std::vector<uint32_t> args;
  std::vector<uint8_t> input;  // written to the buffer's start
  bool buffer;
};

Request request_of(const KdnOpts& o) {
  auto blob = [&] {
    std::vector<uint8_t> b = from_hex(o.blob);
    if (b.size() != KDN_BLOB_SIZE) throw std::runtime_error("a blob is 80 bytes");
    return b;
  };
  auto buffer_cmd = [](uint32_t cmd, std::vector<uint8_t> in, uint32_t arg4) {
    uint32_t len = static_cast<uint32_t>(in.size());
    return Request{cmd, {0, 0, kBufSize, len, arg4}, std::move(in), true};
  };
  if (o.action == "wrap") {
    std::vector<uint8_t> key = from_hex(o.key);
    if (!key.empty() && key.size() != 32) throw std::runtime_error("a key is 32 bytes");
    return buffer_cmd(70, key, 0);
  }
  if (o.action == "rewrap") return buffer_cmd(71, blob(), 0);
  if (o.action == "unwrap") return buffer_cmd(72, blob(), 0);
  if (o.action == "program") return buffer_cmd(73, blob(), o.slot);
  if (o.action == "clear") return buffer_cmd(73, {}, o.slot);
  if (o.action == "new-boot-value") return {74, {}, {}, false};
  return {75, {o.a, o.b}, {}, false};
}

int run_kdn(const socctl::Context& ctx, const KdnOpts& o) {
  Request req = request_of(o);
  auto sim = ctx.connect();
  socsim::Uuid bridge{};
  std::string text = sim->value("kennary.bridge_uuid");
  if (!socsim::parse_uuid(text, &bridge)) throw std::runtime_error("no bridge identity in the profile");
  auto client = sim->attach(socsim::Cpu::kZel, bridge, "", "socctl-kdn");
  client->use();
  if (!sim->wait_port(socsim::Cpu::kZel, kPort, o.timeout_ms)) {
    fprintf(stderr, "socctl: no port %s on the zel CPU\n", kPort);
    return 1;
  }

  void* page = mmap(nullptr, kBufSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) throw std::runtime_error("no memory for the buffer");
  uint8_t* buf = static_cast<uint8_t*>(page);
  if (!req.input.empty()) memcpy(buf, req.input.data(), req.input.size());
  handle_t mem = INVALID_IPC_HANDLE;
  if (req.buffer) {
    long h = keslin_memref_create(buf, kBufSize, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    if (h < 0) throw std::runtime_error("memref_create failed (" + std::to_string(h) + ")");
    mem = static_cast<handle_t>(h);
  }
  long chan = keslin_connect(kPort, 0);
  if (chan < 0) throw std::runtime_error("connect failed (" + std::to_string(chan) + ")");

  std::vector<uint32_t> words = {0, req.cmd, static_cast<uint32_t>(req.args.size())};
  words.insert(words.end(), req.args.begin(), req.args.end());
  ipc_iovec_t iov = {words.data(), 4 * words.size()};
  ipc_msg_t msg = {1, &iov, req.buffer ? 1u : 0u, &mem};
  long rc = keslin_send_msg(static_cast<handle_t>(chan), &msg);
  if (rc < 0) throw std::runtime_error("send failed (" + std::to_string(rc) + ")");
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  rc = keslin_wait(static_cast<handle_t>(chan), &ev, o.timeout_ms);
  if (rc < 0 || !(ev.event & IPC_HANDLE_POLL_MSG)) {
    fprintf(stderr, "socctl: no reply (%s)\n", rc < 0 ? "timed out" : "the service closed the channel");
    return 1;
  }
  uint32_t rsp[16] = {};
  int n = kipc_recv1(static_cast<handle_t>(chan), 12, rsp, sizeof rsp);
  if (n < 12) throw std::runtime_error("short reply (" + std::to_string(n) + ")");
  keslin_close(static_cast<handle_t>(chan));
  if (mem != INVALID_IPC_HANDLE) keslin_close(mem);

  uint32_t status = rsp[1];
  printf("status: %s (%u)\n", mbox_status_name(static_cast<uint8_t>(status)), status);
  if (rsp[2]) printf("value: %u\n", rsp[3]);
  if (status == 0 && req.cmd <= 71) print_blob(buf);
  if (status == 0 && req.cmd == 72) {
    std::string secret = o.reveal ? to_hex(buf, 32) : socsim::kdn::fingerprint(buf, 32);
    printf("secret: %s\n", secret.c_str());
  }
  memset(buf, 0, kBufSize);
  munmap(page, kBufSize);
  return status == 0 ? 0 : 3;
}

socctl::Command setup_kdn(CLI::App& root) {
  auto o = std::make_shared<KdnOpts>();
  CLI::App* kdn = root.add_subcommand("kdn", "KDN Bridge commands on kennary's port");
  kdn->require_subcommand(1);
  kdn->add_option("--timeout", o->timeout_ms, "reply wait in ms")->capture_default_str();
  auto action = [&](const char* name, const char* what) {
    CLI::App* s = kdn->add_subcommand(name, what);
    s->callback([o, name] { o->action = name; });
    return s;
  };
  action("wrap", "wrap a key (random without --key) into a persistent blob")
      ->add_option("--key", o->key, "32-byte key in hex");
  action("rewrap", "rewrap a persistent blob into a per-boot blob")
      ->add_option("blob", o->blob, "80-byte blob in hex")->required();
  CLI::App* unwrap = action("unwrap", "the raw secret of a per-boot blob");
  unwrap->add_option("blob", o->blob, "80-byte blob in hex")->required();
  unwrap->add_flag("--reveal", o->reveal, "print the secret itself, not its fingerprint");
  CLI::App* program = action("program", "program an inline-encryption key slot");
  program->add_option("slot", o->slot, "slot 0-14")->required();
  program->add_option("blob", o->blob, "80-byte per-boot blob in hex")->required();
  action("clear", "clear a key slot")->add_option("slot", o->slot, "slot")->required();
  action("new-boot-value", "renew the boot value and program the slots again");
  CLI::App* cfg = action("set-config", "change the KDN configuration (clears every slot)");
  cfg->add_option("a", o->a, "0 locks slot programming, 2 allows it")->required();
  cfg->add_option("b", o->b, "bit 2 of the configuration")->required();
  return {kdn, [o](socctl::Context& ctx) { return run_kdn(ctx, *o); }};
}

}  // namespace

SOCCTL_COMMAND(setup_kdn);
