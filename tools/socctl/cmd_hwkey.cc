// socctl hwkey slot|derive|derive-versioned: one request on dolvane's hwkey
// port as a chosen client (--uuid, else the profile's tessaroc), the reply
// decoded. Keys and tokens show only as fingerprints.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fingerprint.h"
#include "hwkey.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socctl.h"

namespace {

struct HwkeyOptions {
  std::string uuid;
  std::string key_id;
  std::string context;  // hex
  uint32_t kdf_version = 0;
  int32_t version = 0;
  std::string source = "committed";
  bool shared = false;
  uint32_t key_length = 32;
};

const char* status_name(uint32_t s) {
  static const char* const names[] = {"ok",          "failure",   "invalid",       "bad length",
                                      "unsupported", "not found", "already issued"};
  return s < sizeof(names) / sizeof(names[0]) ? names[s] : "error";
}

std::vector<uint8_t> exchange(socctl::Context& ctx, const HwkeyOptions& o,
                              const std::vector<uint8_t>& req) {
  auto sim = ctx.connect();
  std::string text = o.uuid.empty() ? sim->value("main.uuid.tessaroc") : o.uuid;
  socsim::Uuid id{};
  if (!socsim::parse_uuid(text, &id)) throw std::runtime_error("bad --uuid " + text);
  auto client = sim->attach(socsim::Cpu::kMain, id, "", "socctl-hwkey");
  client->use();
  handle_t ch;
  if (kipc_connect(&ch, HWKEY_PORT) < 0) throw std::runtime_error("cannot reach hwkey");
  if (kipc_send1(ch, req.data(), (uint32_t)req.size()) < 0)
    throw std::runtime_error("request not sent");
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  std::vector<uint8_t> rsp(HWKEY_MAX_MSG_SIZE);
  int n = -1;
  if (keslin_wait(ch, &ev, 20000) == 0 && (ev.event & IPC_HANDLE_POLL_MSG))
    n = kipc_recv1(ch, 0, rsp.data(), (uint32_t)rsp.size());
  keslin_close(ch);
  if (n < 12) throw std::runtime_error("no answer from hwkey (the channel was closed)");
  rsp.resize((size_t)n);
  return rsp;
}

int print_reply(const std::vector<uint8_t>& r, size_t hdr_len, const char* what) {
  hwkey_versioned_msg m{};
  std::memcpy(&m, r.data(), std::min(r.size(), sizeof(m)));
  printf("cmd: 0x%x op_id: %u status: %u (%s)\n", m.hdr.cmd, m.hdr.op_id, m.hdr.status,
         status_name(m.hdr.status));
  if (r.size() >= sizeof(hwkey_msg_hdr)) printf("kdf_version: %u\n", m.hdr.kdf_version);
  if (hdr_len == sizeof(hwkey_versioned_msg) && r.size() >= hdr_len)
    printf("rollback_version: %d key_length: %u\n", m.rollback_versions[0], m.key_length);
  if (r.size() > hdr_len)
    printf("%s: %zu bytes %s\n", what, r.size() - hdr_len,
           socsim::kdn::fingerprint(r.data() + hdr_len, r.size() - hdr_len).c_str());
  return m.hdr.status == 0 ? 0 : 3;
}

std::vector<uint8_t> context_bytes(const std::string& hex) {
  std::vector<uint8_t> c;
  if (!socctl::parse_hex(hex, &c)) throw std::runtime_error("the context is not hex");
  return c;
}

socctl::Command setup_hwkey(CLI::App& root) {
  auto o = std::make_shared<HwkeyOptions>();
  CLI::App* hw = root.add_subcommand("hwkey", "key slots and derivations of dolvane's hwkey");
  hw->require_subcommand(1);
  hw->add_option("--uuid", o->uuid, "the client's identity (default: the profile's tessaroc)");
  CLI::App* slot = hw->add_subcommand("slot", "ask for a key slot (or redeem a token)");
  slot->add_option("key_id", o->key_id)->required();
  CLI::App* derive = hw->add_subcommand("derive", "a version-1 key as long as the context");
  derive->add_option("context", o->context, "hex")->required();
  derive->add_option("--kdf-version", o->kdf_version);
  CLI::App* ver = hw->add_subcommand("derive-versioned", "a key bound to a rollback version");
  ver->add_option("context", o->context, "hex")->required();
  ver->add_option("--key-length", o->key_length);
  ver->add_option("--version", o->version, "minimum rollback version, -1 the current one");
  ver->add_option("--source", o->source)->check(CLI::IsMember({"committed", "running"}));
  ver->add_flag("--shared", o->shared, "a key shared by the fleet");
  ver->add_option("--kdf-version", o->kdf_version);
  for (CLI::App* s : {slot, derive, ver})
    s->add_option("--uuid", o->uuid, "the client's identity (default: the profile's tessaroc)");

  return {hw, [o, slot, derive](socctl::Context& ctx) {
            if (slot->parsed()) {
              std::vector<uint8_t> req(sizeof(hwkey_msg_hdr));
              uint32_t hdr[5] = {HWKEY_CMD_GET_KEY_SLOT, 1, 0, 0, 0};
              std::memcpy(req.data(), hdr, sizeof(hdr));
              req.insert(req.end(), o->key_id.begin(), o->key_id.end());
              return print_reply(exchange(ctx, *o, req), sizeof(hwkey_msg_hdr), "key");
            }
            std::vector<uint8_t> c = context_bytes(o->context);
            if (derive->parsed()) {
              std::vector<uint8_t> req(sizeof(hwkey_msg_hdr));
              uint32_t hdr[5] = {HWKEY_CMD_DERIVE, 1, 0, o->kdf_version, 0};
              std::memcpy(req.data(), hdr, sizeof(hdr));
              req.insert(req.end(), c.begin(), c.end());
              return print_reply(exchange(ctx, *o, req), sizeof(hwkey_msg_hdr), "key");
            }
            hwkey_versioned_msg m{};
            m.hdr = {HWKEY_CMD_DERIVE_VERSIONED, 1, 0, o->kdf_version,
                     o->source == "running" ? HWKEY_ROLLBACK_RUNNING_VERSION
                                            : HWKEY_ROLLBACK_COMMITTED_VERSION};
            m.rollback_versions[0] = o->version;
            m.key_flags = o->shared ? HWKEY_SHARED_KEY : 0;
            m.key_length = o->key_length;
            std::vector<uint8_t> req(sizeof(m));
            std::memcpy(req.data(), &m, sizeof(m));
            req.insert(req.end(), c.begin(), c.end());
            return print_reply(exchange(ctx, *o, req), sizeof(m), "key");
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_hwkey);
