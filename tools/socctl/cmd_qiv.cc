// socctl qiv: the discrete chip. `qiv state` decodes the chip's state,
// `qiv call APP PARAMS [HEX]` makes one framed call on the coprocessor call
// port and decodes the replies the system reads, `qiv set` sets production
// and the debug answer. Keys appear only as the start of their SHA-256.

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../../sim/services/qiv/chip.h"
#include "../../sim/services/qiv/codec.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socctl.h"

namespace {

// Shows the discrete chip's state, changes its settings, or makes one framed call to it. A call
// goes out as a 16-byte header and the body given in hex, sent by a client on the zel CPU; the
// reply is split into relay status, app status and body, and print_body decodes the body for a few
// pairs of app and params. Settings are written as profile values, and the state is printed after
// them. The port name also serves as the name under which the state is fetched.
constexpr char kCallPort[] = "com.ostrell.zel.qiv";
constexpr char kCaller[] = "6d6f7276-6174-6800-5a45-4c0000000001";  // the hardware manager
constexpr uint32_t kMaxMsg = 4096;

// Options of call and set together. debug stays -1 when the option is missing, so that 0 can mean
// a real setting.
struct QivOpts {
  uint32_t app = 0, params = 0, max_reply = 2048, timeout_ms = 5000;
  std::string hex, uuid = kCaller;
  bool production = false;
  int debug = -1;
};

// Two hex digits per byte, nothing else.
bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v;
    // Both characters are tested first because sscanf alone is too lenient: from "1g" it would
    // read 1, and it skips leading spaces.
    if (!isxdigit((unsigned char)text[i]) || !isxdigit((unsigned char)text[i + 1]) ||
        sscanf(text.c_str() + i, "%2x", &v) != 1)
      return false;
    // Bytes are appended, which lets call put the body right behind its header. On a false return,
    // out may already hold the bytes before the bad digit.
    out->push_back((uint8_t)v);
  }
  return true;
}

// Prints the key=value words of the state text with readable labels, in the order they arrive.
// Words without "=" and keys missing from the table are passed over.
int show_state(socsim::client::Sim& sim) {
  std::istringstream in(sim.device_state(kCallPort));
  std::string item;
  const std::pair<const char*, const char*> names[] = {
      {"production", "production"}, {"debug", "secure debug allowed"},
      {"psk", "coprocessor key"}, {"preshared_secret", "preshared secret"}, {"calls", "calls"}};
  while (in >> item) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    for (const auto& [k, label] : names) {
      if (key != k) continue;
      // These two are flags: "1" becomes yes and any other text no. The other values are printed
      // as they come.
      if (key == "production" || key == "debug") value = value == "1" ? "yes" : "no";
      printf("%s: %s\n", label, value.c_str());
    }
  }
  return 0;
}

void print_body(const QivOpts& o, uint32_t app_status, const std::vector<uint8_t>& body) {
  // Has to be handled before the hex dump below, which would print the key. A body of another size
  // shows just its length.
  if (o.app == 0 && o.params == 23) {
    // The key the chip holds: never printed.
    if (body.size() == 32) {
      socsim::qiv::Key k;
      std::copy(body.begin(), body.end(), k.begin());
      printf("key echo: %s\n", socsim::qiv::Chip::fingerprint(k).c_str());
    } else {
      printf("key echo: %zu bytes\n", body.size());
    }
    return;
  }
  printf("body (%zu bytes):", body.size());
  for (uint8_t b : body) printf(" %02x", b);
  printf("\n");
  // With a failing app status the body is shown in raw form only; the decoding below is for
  // successful answers.
  if (app_status != 0) return;
  std::vector<socsim::qiv::Field> fields;
  const bool valid = socsim::qiv::decode_fields(body, &fields);
  // Gives 0 for a field that is not in the body, so a valid answer without field 3 prints
  // "production: false".
  auto varint = [&](uint32_t number) {
    const socsim::qiv::Field* f = socsim::qiv::find_field(fields, number, 0);
    return f ? f->varint : 0;
  };
  if (o.app == 1 && o.params == 0) {
    if (valid) printf("production: %s\n", varint(3) ? "true" : "false");
    else printf("GetStateResponse: not a valid message\n");
  } else if (o.app == 2 && o.params == 25) {
    // Cut to 32 bits and then read as signed, so a value whose low 32 bits are all ones prints as
    // -1.
    if (valid) printf("error_code: %" PRId32 "\n", (int32_t)(uint32_t)varint(1));
    else printf("ProvisionPresharedSecretResponse: not a valid message\n");
  } else if (o.app == 0 && o.params == 19 && body.size() == 1) {
    // This answer is a single plain byte and not a set of fields, so its size is checked in place
    // of valid.
    printf("secure debug: %s\n", body[0] ? "allowed" : "refused");
  }
}

// Returns 2 for bad hex or a bad uuid and 1 when no reply came. Any reply gives 0, even a short or
// failing one, so a script has to read the printed statuses.
int call(socsim::client::Sim& sim, const QivOpts& o) {
  std::vector<uint8_t> msg;
  // The header is the words 0, app, params and max_reply, lowest byte first: a max_reply of 2048
  // (0x800) goes out as 00 08 00 00.
  for (uint32_t w : {0u, o.app, o.params, o.max_reply})
    for (int i = 0; i < 4; i++) msg.push_back((uint8_t)(w >> (8 * i)));
  if (!from_hex(o.hex, &msg)) {
    fprintf(stderr, "socctl: not a hex string: %s\n", o.hex.c_str());
    return 2;
  }
  socsim::Uuid uuid{};
  if (!socsim::parse_uuid(o.uuid, &uuid)) {
    fprintf(stderr, "socctl: not a uuid: %s\n", o.uuid.c_str());
    return 2;
  }
  auto client = sim.attach(socsim::Cpu::kZel, uuid, "", "socctl");
  client->use();
  if (!sim.wait_port(socsim::Cpu::kZel, kCallPort, o.timeout_ms)) {
    fprintf(stderr, "socctl: no port %s\n", kCallPort);
    return 1;
  }
  long chan = keslin_connect(kCallPort, 0);
  if (chan < 0) {
    fprintf(stderr, "socctl: connect to %s failed (%ld)\n", kCallPort, chan);
    return 1;
  }
  handle_t ch = (handle_t)chan;
  // From here rc keeps the first failure. The later steps run only while it is not negative, so
  // the channel is closed in one place for every outcome.
  int rc = kipc_send1(ch, msg.data(), (uint32_t)msg.size());
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  if (rc >= 0 && keslin_wait(ch, &ev, o.timeout_ms) < 0) rc = ERR_TIMED_OUT;
  if (rc >= 0 && !(ev.event & IPC_HANDLE_POLL_MSG)) rc = ERR_CHANNEL_CLOSED;
  std::vector<uint8_t> reply(kMaxMsg);
  if (rc >= 0) rc = kipc_recv1(ch, 0, reply.data(), kMaxMsg);
  keslin_close(ch);
  if (rc < 0) {
    fprintf(stderr, "socctl: no reply (%d)\n", rc);
    return 1;
  }
  // rc is now the received length. Without the cut, the size tests below would see the whole
  // buffer.
  reply.resize((size_t)rc);
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && at + i < reply.size(); i++) v |= (uint32_t)reply[at + i] << (8 * i);
    return v;
  };
  // The relay status is at byte 4, the app status at byte 8 and the body starts at byte 12. Each
  // part is printed only if it arrived: a 10-byte reply shows its relay status but no app status.
  if (reply.size() < 8) {
    printf("reply of %zu bytes\n", reply.size());
    return 0;
  }
  printf("relay status: %" PRId32 "\n", (int32_t)word(4));
  if (reply.size() < 12) {
    printf("reply of %zu bytes: no app status\n", reply.size());
    return 0;
  }
  printf("app status: %" PRIu32 "\n", word(8));
  print_body(o, word(8), std::vector<uint8_t>(reply.begin() + 12, reply.end()));
  return 0;
}

// The chip takes a value when its text changes: the same number is written
// in another form when the text already reads like it.
void change_value(socsim::client::Sim& sim, const std::string& key, int v) {
  // With v = 1 this writes "1", or "0x1" if the value already reads "1"; the next time it is "1"
  // again. v must be a single decimal digit, because 10 would turn into 0x10, which is 16.
  std::string text = std::to_string(v);
  if (sim.value(key) == text) text = "0x" + text;
  sim.set_value(key, text);
}

socctl::Command setup_qiv(CLI::App& root) {
  auto o = std::make_shared<QivOpts>();
  CLI::App* sub = root.add_subcommand("qiv", "the discrete chip: state, one call, settings");
  sub->require_subcommand(1);
  CLI::App* state = sub->add_subcommand("state", "the chip's state (keys as digests)");
  CLI::App* c = sub->add_subcommand("call", "one call on the coprocessor call port");
  c->add_option("app", o->app, "app id")->required();
  c->add_option("params", o->params, "params (the method number)")->required();
  c->add_option("hex", o->hex, "request body in hex");
  c->add_option("--max-reply", o->max_reply, "reply capacity")->capture_default_str();
  c->add_option("--uuid", o->uuid, "caller identity (default: the hardware manager)");
  c->add_option("--timeout", o->timeout_ms, "reply wait in ms")->capture_default_str();
  CLI::App* set = sub->add_subcommand("set", "put the chip in production, set the debug answer");
  set->add_flag("--production", o->production, "put the chip in production (for good)");
  set->add_option("--debug", o->debug, "debug answer, 0 or 1")->check(CLI::Range(0, 1));
  return {sub, [o, state, c, set](socctl::Context& ctx) {
            auto sim = ctx.connect();
            // Exactly one subcommand is required, so if it is neither call nor set it is state.
            // set goes on to the same printout, which shows the state after the change.
            if (*c) return call(*sim, *o);
            if (*set) {
              if (o->production) change_value(*sim, "qiv.production", 1);
              if (o->debug >= 0) change_value(*sim, "qiv.debug_allowed", o->debug);
            }
            (void)state;
            return show_state(*sim);
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_qiv);
