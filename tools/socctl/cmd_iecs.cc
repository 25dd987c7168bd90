// socctl iecs seal|open and socctl keybox unwrap: one request on dolvane's
// hwiecs or hwkeybox port as a chosen client (--uuid, else the profile's
// tessaroc for hwiecs and its key-store app for hwkeybox), the reply decoded.
// Cryptograms are printed in hex; cleartexts and keybox bodies (keys, most
// of the time) only as fingerprints.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fingerprint.h"
#include "iecs.h"
#include "keslin/syscalls.h"
#include "keybox.h"
#include "kipc/kipc.h"
#include "socctl.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct CryptOptions {
  std::string uuid;
  std::string key;    // a private key (hex)
  std::string peer;   // a public key X || Y (hex)
  std::string data;   // cleartext or cryptogram (hex)
  std::string file;   // a keybox
  bool with_keys = false;
};

Bytes hex_arg(const std::string& text, const char* what, size_t want = 0) {
  Bytes b;
  if (!socctl::parse_hex(text, &b) || (want && b.size() != want))
    throw std::runtime_error(std::string(what) + " is not " +
                             (want ? std::to_string(want) + " bytes of " : "") + "hex");
  return b;
}

// One request on `port` as the client; the reply (at least 8 bytes).
Bytes exchange(socctl::Context& ctx, const std::string& uuid, const char* default_role,
               const char* port, const Bytes& req) {
  auto sim = ctx.connect();
  std::string text = uuid.empty() ? sim->value(default_role) : uuid;
  socsim::Uuid id{};
  if (!socsim::parse_uuid(text, &id)) throw std::runtime_error("bad --uuid " + text);
  auto client = sim->attach(socsim::Cpu::kMain, id, "", "socctl-crypt");
  client->use();
  handle_t ch;
  if (kipc_connect(&ch, port) < 0) throw std::runtime_error(std::string("cannot reach ") + port);
  Bytes rsp(4096);
  int n = -1;
  if (kipc_send1(ch, req.data(), (uint32_t)req.size()) == (int)req.size()) {
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait(ch, &ev, 60000) == 0 && (ev.event & IPC_HANDLE_POLL_MSG))
      n = kipc_recv1(ch, 0, rsp.data(), (uint32_t)rsp.size());
  }
  keslin_close(ch);
  if (n < 8) throw std::runtime_error(std::string("no answer from ") + port);
  rsp.resize((size_t)n);
  return rsp;
}

// The 160-byte request header with the keys present.
Bytes request(uint32_t cmd, const Bytes& key_a, const Bytes& key_b, const Bytes& payload) {
  Bytes r(IECS_REQ_HDR_SIZE + payload.size(), 0);
  iecs_put_le32(r.data(), cmd);
  iecs_put_le32(r.data() + IECS_REQ_HAS_KEY_A, !key_a.empty());
  iecs_put_le32(r.data() + IECS_REQ_HAS_KEY_B, !key_b.empty());
  std::copy(key_a.begin(), key_a.end(), r.begin() + IECS_REQ_KEY_A);
  std::copy(key_b.begin(), key_b.end(), r.begin() + IECS_REQ_KEY_B);
  iecs_put_le32(r.data() + IECS_REQ_PAYLOAD_LEN, (uint32_t)payload.size());
  std::copy(payload.begin(), payload.end(), r.begin() + IECS_REQ_HDR_SIZE);
  return r;
}

// Prints {cmd, status, length, output}; the exit status is 0 on success.
int print_reply(const Bytes& r, const char* const* names, size_t count, bool secret_output,
                size_t hdr_len) {
  uint32_t status = iecs_le32(r.data() + 4);
  printf("cmd: %u status: %u (%s)\n", iecs_le32(r.data()), status,
         status < count && names[status] ? names[status] : "error");
  if (status == 0 && r.size() >= hdr_len) {
    Bytes out(r.begin() + (long)hdr_len, r.end());
    if (secret_output)
      printf("output: %zu bytes %s\n", out.size(), socsim::kdn::fingerprint(out).c_str());
    else
    {
      printf("output: %zu bytes ", out.size());
      for (uint8_t b : out) printf("%02x", b);
      printf("\n");
    }
  }
  return status == 0 ? 0 : 3;
}

socctl::Command setup_iecs(CLI::App& root) {
  auto o = std::make_shared<CryptOptions>();
  CLI::App* iecs = root.add_subcommand("iecs", "encrypt-and-sign on dolvane's hwiecs");
  iecs->require_subcommand(1);
  CLI::App* seal = iecs->add_subcommand("seal", "encrypt and sign a cleartext");
  seal->add_option("cleartext", o->data, "hex")->required();
  seal->add_option("--to", o->peer, "the receiver's public key X||Y (default: the device)");
  seal->add_option("--key", o->key, "the sender's private key (default: the device key)");
  CLI::App* open = iecs->add_subcommand("open", "decrypt and verify a cryptogram");
  open->add_option("cryptogram", o->data, "hex")->required();
  open->add_option("--key", o->key, "the receiver's private key (default: the device key)");
  open->add_option("--from", o->peer, "the expected sender X||Y (default: the device)");
  for (CLI::App* s : {seal, open})
    s->add_option("--uuid", o->uuid, "the client's identity (default: the profile's tessaroc)");
  static const char* const names[] = {"ok", "invalid", "no memory", "failure", "io",
                                      "auth failed"};
  return {iecs, [o, seal](socctl::Context& ctx) {
            Bytes key = o->key.empty() ? Bytes() : hex_arg(o->key, "--key", 32);
            Bytes peer = o->peer.empty() ? Bytes() : hex_arg(o->peer, "the public key", 64);
            Bytes data = hex_arg(o->data, "the data");
            Bytes req = seal->parsed() ? request(IECS_CMD_ENCRYPT_SIGN, peer, key, data)
                                       : request(IECS_CMD_DECRYPT_VERIFY, key, peer, data);
            Bytes r = exchange(ctx, o->uuid, "main.uuid.tessaroc", IECS_PORT, req);
            return print_reply(r, names, 6, !seal->parsed(), IECS_RSP_HDR_SIZE);
          }};
}

socctl::Command setup_keybox(CLI::App& root) {
  auto o = std::make_shared<CryptOptions>();
  CLI::App* kb = root.add_subcommand("keybox", "keyboxes on dolvane's hwkeybox");
  kb->require_subcommand(1);
  CLI::App* unwrap = kb->add_subcommand("unwrap", "unwrap a keybox (the body as a fingerprint)");
  unwrap->add_option("file", o->file, "the keybox")->required();
  unwrap->add_option("--key", o->key, "the receiving private key (command 2000)");
  unwrap->add_option("--signer", o->peer, "the expected signer X||Y (command 2000)");
  unwrap->add_flag("--with-keys", o->with_keys, "command 2000 even without --key and --signer");
  unwrap->add_option("--uuid", o->uuid, "the client's identity (default: the key-store app)");
  static const char* const names[] = {"ok", "bad format", "decrypt failed", nullptr,
                                      "aead init failed"};
  return {kb, [o](socctl::Context& ctx) {
            std::ifstream in(o->file, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + o->file);
            Bytes box((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            Bytes key = o->key.empty() ? Bytes() : hex_arg(o->key, "--key", 32);
            Bytes peer = o->peer.empty() ? Bytes() : hex_arg(o->peer, "--signer", 64);
            Bytes req;
            if (key.empty() && peer.empty() && !o->with_keys) {
              req.resize(16);
              iecs_put_le32(req.data(), KEYBOX_CMD_UNWRAP);
              iecs_put_le64(req.data() + 8, box.size());
              req.insert(req.end(), box.begin(), box.end());
            } else {
              req = request(KEYBOX_CMD_UNWRAP_WITH_KEYS, key, peer, box);
              iecs_put_le64(req.data() + IECS_REQ_PAYLOAD_LEN, box.size());
            }
            Bytes r = exchange(ctx, o->uuid, "main.uuid.keystore", KEYBOX_PORT, req);
            return print_reply(r, names, 5, true, 16);
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_iecs);
SOCCTL_COMMAND(setup_keybox);
