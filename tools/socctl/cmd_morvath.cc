// socctl otp and mbox: the coprocessor's fuses decoded by field, and one
// mailbox command to a morvath port as that port's client identity.
//
//   socctl otp [NAME...]      every field, or the named ones (the otp
//                             command of cmd_sternwold.cc without a subcommand)
//   socctl mbox PORT CMD [ARG...] [--lead N] [--page FILE] [--page-out FILE]
//
// Key material never leaves as bytes: a pre-shared key row shows only
// whether it is programmed and its fingerprint.

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "fingerprint.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "mbox.h"
#include "otp_con_regs.h"
#include "otp_user.h"
#include "morvath_otp.h"
#include "socctl.h"

namespace {

using socsim::kdn::fingerprint;
using socsim::kdn::to_hex;
// Shows the coprocessor's fuses as named text fields and sends single mailbox commands to its
// ports. The fuse side attaches a client, maps the OTP windows, sets the shared rw_base and builds
// a table of fields, whose readers run when a field is printed. The mailbox side checks the words,
// looks up the port's client identity, shares a page if one is wanted, then connects, sends, waits
// and prints the reply. In both, use() has to come before the keslin and kipc calls made as that
// client.
std::string word_hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// Declared early because key_copy calls it, while its body needs rw_base, which stands further
// down.
uint32_t shadow(uint32_t off);

// One pre-shared key copy: whether it holds any bit, and its fingerprint.
std::string key_copy(uint32_t off) {
  uint8_t row[32];
  // Eight 32-bit reads fill the 32-byte row: word i comes from off + 4 * i, so the last one is at
  // off + 28.
  for (uint32_t i = 0; i < 8; i++) {
    uint32_t w = shadow(off + 4 * i);
    memcpy(row + 4 * i, &w, 4);
  }
  // The OR of all bytes stays 0 only if no bit of the row is set, and that is what "blank"
  // reports.
  uint8_t any = 0;
  for (uint8_t b : row) any |= b;
  std::string fp = fingerprint(row, sizeof row);
  memset(row, 0, sizeof row);
  if (!any) return "blank";
  return "programmed " + fp;
}

// Start of the read-write OTP window. It is null until morvath_otp_fields sets it, so no show
// function that uses shadow may run before that.
volatile uint32_t* rw_base;
// off counts bytes and rw_base points to 32-bit words, hence the division: offset 0x10 reads word
// 4. Pass multiples of 4, since a remainder is dropped.
uint32_t shadow(uint32_t off) { return mmio_read32(rw_base + off / 4); }

// A printable fuse field. show reads the fuses when it is called, not when the table is built, so
// asking for one name leaves the other fields unread.
struct Field {
  std::string name;
  std::function<std::string()> show;
};

// Builds the table in print order. The names are what the user types on the command line, so
// changing one changes the command's interface.
std::vector<Field> fields() {
  // Makes a show function for a getter that takes a slot number. Both are captured by value,
  // because the returned lambda lives on after fields() has returned.
  auto row = [](int (*get)(uint8_t*, size_t, uint32_t), uint32_t i) {
    return [get, i] {
      alignas(4) uint8_t h[32];
      get(h, sizeof h, i);
      return to_hex(h, 32);
    };
  };
  std::vector<Field> f = {
      {"product_id", [] { return word_hex(otp_get_product_id()); }},
      {"chip_id",
       [] {
         // The getter is given 16 bytes of room, but only the first 8 are printed, as 16 hex
         // digits.
         alignas(4) uint8_t id[16];
         otp_get_chip_id(id, sizeof id);
         return to_hex(id, 8);
       }},
      {"cm_status",
       [] {
         return "bit0=" + std::to_string(otp_cm_status_bit0()) +
                " bit1=" + std::to_string(otp_cm_status_bit1()) +
                " bit8=" + std::to_string(otp_cm_status_bit8()) +
                " bits5_6_9=" + std::to_string(otp_cm_status_bits_5_6_9());
       }},
      {"security",
       [] {
         uint32_t w = shadow(otp::SHADOW_SECURITY);
         return word_hex(w) + " psk_provision_allowed=" +
                std::to_string(otp_psk_provision_allowed());
       }},
      {"fw_ctrl",
       [] {
         uint32_t w = otp_get_fw_ctrl_word();
         // The shift binds tighter than the &, so each term is a single bit. A word of 0x00010004
         // shows fuse_op0=1, fw_pk_hash0_revoked=1 and fw_pk_hash1_revoked=0.
         return word_hex(w) + " fuse_op0=" + std::to_string(w >> 2 & 1) +
                " fw_pk_hash0_revoked=" + std::to_string(w >> 16 & 1) +
                " fw_pk_hash1_revoked=" + std::to_string(w >> 24 & 1);
       }},
      {"ar_zel1",
       [] {
         // The getter fills both counters in one call; this field and ar_zelf each call it and
         // print their own one.
         uint32_t zel1, zelf;
         otp_get_ar_counters(&zel1, &zelf);
         return std::to_string(zel1);
       }},
      {"ar_zelf",
       [] {
         uint32_t zel1, zelf;
         otp_get_ar_counters(&zel1, &zelf);
         return std::to_string(zelf);
       }},
      {"ar_counter3", [] { return std::to_string(otp_get_ar_counter3()); }},
  };
  // The slot number becomes part of the name, counted from 0, so a count of 2 would give
  // root_pk_hash0 and root_pk_hash1.
  for (uint32_t i = 0; i < OTP_ROOT_PK_HASH_CNT; i++)
    f.push_back({"root_pk_hash" + std::to_string(i), row(otp_get_root_pk_hash, i)});
  for (uint32_t i = 0; i < OTP_CUSTOM_PK_HASH_CNT; i++)
    f.push_back({"custom_pk_hash" + std::to_string(i), row(otp_get_custom_pk_hash, i)});
  // Both copies stand on one line, so a difference between them shows as two different
  // fingerprints.
  f.push_back({"zel_qiv_psk", [] {
                 return "copy1 " + key_copy(otp::SHADOW_PSK1) + ", copy2 " +
                        key_copy(otp::SHADOW_PSK2);
               }});
  // This hash is 64 bytes long and its getter takes no slot number, so the row helper with its
  // 32-byte buffer does not fit.
  f.push_back({"sjtag_key_hash", [] {
                 alignas(4) uint8_t h[64];
                 otp_get_sjtag_pub_key_hash(h, sizeof h);
                 return to_hex(h, 64);
               }});
  return f;
}

}  // namespace

// Prints the named fields, or the whole table when names is empty. Returns 1 when the OTP windows
// do not map and 2 when at least one name is unknown. The otp command of cmd_sternwold.cc ends
// here when it has no subcommand.
int morvath_otp_fields(const socctl::Context& ctx, const std::vector<std::string>& names) {
  auto sim = ctx.connect();
  auto client = sim->attach(socsim::Cpu::kZel, socsim::client::make_uuid(0x7e), "morvath",
                            "socctl-otp");
  client->use();
  if (otp_map(otp::kRwIoId, otp::kWindowSize, otp::kRoIoId, otp::kWindowSize)) {
    fprintf(stderr, "socctl: the OTP windows do not map\n");
    return 1;
  }
  void* rw = nullptr;
  keslin_mmap(&rw, otp::kWindowSize,
              KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, otp::kRwIoId);
  rw_base = (volatile uint32_t*)rw;
  std::vector<Field> all = fields();
  int rc = 0;
  auto print = [](const Field& f) { printf("%s: %s\n", f.name.c_str(), f.show().c_str()); };
  if (names.empty()) {
    for (const Field& f : all) print(f);
    return 0;
  }
  // Names must match exactly and are printed in the order given, a repeated one again. An unknown
  // name sets the return code but does not stop the ones after it.
  for (const std::string& n : names) {
    bool found = false;
    for (const Field& f : all)
      if (n == f.name) {
        print(f);
        found = true;
      }
    if (!found) {
      fprintf(stderr, "socctl: no fuse field %s\n", n.c_str());
      rc = 2;
    }
  }
  return rc;
}

namespace {

// Text for the status word of a mailbox reply. Values without a case share one text, so mbox_cmd
// prints the number as well.
const char* status_name(uint32_t s) {
  switch (s) {
    case 0: return "success";
    case 1: return "invalid arguments";
    case 2: return "not allowed or mismatch";
    case 3: return "busy";
    case 4: return "already started";
    case 5: return "no memory or resources";
    case 6: return "bad handle";
    case 128: return "generic";
    case 130: return "timed out";
    case 131: return "bad state";
    default: return "other error";
  }
}

// The command line of mbox. Both page names empty means that no memory is shared with the service.
struct MboxOpts {
  std::string port, page_in, page_out;
  std::vector<std::string> words;  // command, then arguments
  uint32_t lead = 0;
  // Applied twice, first to the port's appearance and then to the reply, so the two waits together
  // can take up to double this value.
  uint32_t timeout_ms = 10000;
};

// Returns 0 when a reply was received, whatever its status word says, 1 when the port, the memory
// reference or the channel fails, and 2 for bad input, an unknown client identity or an unreadable
// page file.
int mbox_cmd(const socctl::Context& ctx, const MboxOpts& o) {
  std::vector<uint32_t> w;
  // Base 0 takes the base from the prefix, so 16, 0x10 and 020 all give 16. Text that does not
  // start with a number throws.
  for (const std::string& s : o.words) w.push_back((uint32_t)std::stoul(s, nullptr, 0));
  // The first word is the command, hence 1 + MBOX_MAX_ARGS. This check bounds the copy into
  // req.args further down.
  if (w.empty() || w.size() > 1 + MBOX_MAX_ARGS) {
    fprintf(stderr, "socctl: a command and at most %u arguments\n", MBOX_MAX_ARGS);
    return 2;
  }
  auto sim = ctx.connect();
  std::string id = sim->request({{"op", "value"}, {"key", "morvath.client_uuid." + o.port}})
                       .value("value", "");
  socsim::Uuid uuid{};
  if (!socsim::parse_uuid(id, &uuid)) {
    fprintf(stderr, "socctl: no client identity for %s (morvath.client_uuid.%s)\n",
            o.port.c_str(), o.port.c_str());
    return 2;
  }
  auto client = sim->attach(socsim::Cpu::kZel, uuid, "", "socctl-mbox");
  client->use();
  if (!sim->wait_port(socsim::Cpu::kZel, o.port, o.timeout_ms)) {
    fprintf(stderr, "socctl: no port %s on the zel CPU\n", o.port.c_str());
    return 1;
  }
  uint8_t* page = nullptr;
  handle_t mem = INVALID_IPC_HANDLE;
  // Either direction needs the page. Anonymous memory starts as zeros, so with --page-out alone
  // the service is handed a zeroed page.
  if (!o.page_in.empty() || !o.page_out.empty()) {
    page = (uint8_t*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!o.page_in.empty()) {
      std::ifstream in(o.page_in, std::ios::binary);
      if (!in) {
        fprintf(stderr, "socctl: cannot read %s\n", o.page_in.c_str());
        return 2;
      }
      // A file shorter than 4096 bytes leaves the rest of the page zero; of a longer one only the
      // first 4096 bytes are used.
      in.read((char*)page, 4096);
    }
    long h = keslin_memref_create(page, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    if (h < 0) {
      fprintf(stderr, "socctl: memory reference failed (%ld)\n", h);
      return 1;
    }
    mem = (handle_t)h;
  }
  handle_t chan = INVALID_IPC_HANDLE;
  if (kipc_connect(&chan, o.port.c_str()) < 0) {
    fprintf(stderr, "socctl: connect to %s failed\n", o.port.c_str());
    return 1;
  }
  mbox_req req = {};
  req.cmd = w[0];
  // The command is not counted: three words give argc 2 and fill args[0] and args[1].
  req.argc = (uint32_t)w.size() - 1;
  for (size_t i = 1; i < w.size(); i++) req.args[i - 1] = w[i];
  uint32_t lead = o.lead;
  ipc_iovec_t iov[2] = {{&lead, 4}, {&req, sizeof req}};
  // One message made of two pieces, the leading word and then the request. Without a page the
  // handle count is 0, so the invalid handle behind &mem is not sent.
  ipc_msg_t msg = {2, iov, mem == INVALID_IPC_HANDLE ? 0u : 1u, &mem};
  long rc = keslin_send_msg(chan, &msg);
  if (rc < 0) {
    fprintf(stderr, "socctl: send failed (%ld)\n", rc);
    return 1;
  }
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  // The wait can also end with an event other than a message, such as a closed channel, so the
  // message bit is tested too.
  if (keslin_wait(chan, &ev, o.timeout_ms) < 0 || !(ev.event & IPC_HANDLE_POLL_MSG)) {
    fprintf(stderr, "socctl: no reply (events 0x%x)\n", ev.event);
    return 1;
  }
  mbox_rsp rsp = {};
  int n = kipc_recv1(chan, sizeof rsp, &rsp, sizeof rsp);
  if (n < 0) {
    fprintf(stderr, "socctl: receive failed (%d)\n", n);
    return 1;
  }
  printf("cmd=0x%x status=%u (%s) values=%u", rsp.cmd, rsp.status, status_name(rsp.status),
         rsp.valc);
  // valc comes from the reply, so MBOX_MAX_ARGS limits the loop as well. The line above still
  // prints the count as the service gave it.
  for (uint32_t i = 0; i < rsp.valc && i < MBOX_MAX_ARGS; i++) printf(" 0x%x", rsp.vals[i]);
  printf("\n");
  // Written only once a reply has come, so the file holds what the service left in the shared page
  // by then.
  if (!o.page_out.empty()) {
    std::ofstream out(o.page_out, std::ios::binary);
    out.write((const char*)page, 4096);
  }
  keslin_close(chan);
  return 0;
}

socctl::Command setup_mbox(CLI::App& root) {
  // CLI11 fills this object during parsing, after this function has returned, and the handler
  // reads it later, so both share ownership.
  auto o = std::make_shared<MboxOpts>();
  CLI::App* sub =
      root.add_subcommand("mbox", "send one mailbox command to a morvath port as its client");
  sub->add_option("port", o->port, "port name")->required();
  sub->add_option("words", o->words, "command, then its arguments")->required();
  sub->add_option("--lead", o->lead, "the leading word (the mailbox)");
  sub->add_option("--page", o->page_in, "file whose first 4096 bytes travel as the page");
  sub->add_option("--page-out", o->page_out, "file that gets the page after the reply");
  sub->add_option("--timeout", o->timeout_ms, "reply wait in ms")->capture_default_str();
  return {sub, [o](socctl::Context& ctx) { return mbox_cmd(ctx, *o); }};
}

}  // namespace

SOCCTL_COMMAND(setup_mbox);
