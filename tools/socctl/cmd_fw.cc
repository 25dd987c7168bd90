// socctl fw and sjtag: the accelerators' firmware and the secure-JTAG state
// through morvath's ports, every field and state by name.
//
//   socctl fw load BLOCK IMAGE [--addr PADDR]
//                                 IMAGE: the 4096-byte header page, then the
//                                 body, placed at PADDR (default: the start
//                                 of the block's carve-out, 0x48000000 for
//                                 kru and rux, 0x10000000 for the DSP; a
//                                 DSP part goes where its configuration's
//                                 load address says)
//   socctl fw ctrl BLOCK state|start|stop|resume|halt
//   socctl fw unload BLOCK
//   socctl fw config BLOCK        the saved image configuration, decoded
//   socctl sjtag status
//
// BLOCK is kru, rux or dsp.

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "fw_auth.h"
#include "fw_ctrl.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "mbox.h"
#include "sjtag.h"
#include "sjtag_srv.h"
#include "socctl.h"

namespace {

// The loader's windows on the firmware carve-outs.
struct Carveout {
  // window is the handle that keslin_mmap() takes for this range; base and size describe the range
  // by physical address.
  uint32_t window, base, size;
};
// The first range is 2 MiB and the second 4 MiB. load() picks one by address, not by block, so an
// --addr inside either is accepted for any block.
constexpr Carveout kCarveouts[] = {{1, 0x48000000, 0x200000}, {2, 0x10000000, 0x400000}};

// What differs between the blocks: the mailbox commands, where a body goes by default, and the
// names of the states.
struct Block {
  uint32_t auth, ctrl, unload, cfg, cfg_size, body;
  // Indexed by the state number in a reply, so the order matters and new states need the array and
  // the bound in print_state() to grow together.
  const char* states[5];
};

// State numbers are per block: 2 is "running" for kru and rux but "all parts loaded, stopped" for
// the DSP. A "?" fills a number that has no name, to keep the later ones in place.
const std::map<std::string, Block> kBlocks = {
    {"kru", {ZEL_MB_CMD_KRU_AUTH_IMG, ZEL_MB_CMD_KRU_CTRL, ZEL_MB_CMD_KRU_UNLOAD,
             ZEL_MB_CMD_KRU_GET_IMG_CFG, 256, 0x48000000,
             {"no firmware", "loaded, stopped", "running", "?", "halted"}}},
    {"rux", {ZEL_MB_CMD_RUX_AUTH_IMG, ZEL_MB_CMD_RUX_CTRL, ZEL_MB_CMD_RUX_UNLOAD,
             ZEL_MB_CMD_RUX_GET_IMG_CFG, 256, 0x48000000,
             {"no firmware", "loaded, in reset", "running", "?", "halted (in reset)"}}},
    {"dsp", {ZEL_MB_CMD_DSP_AUTH_IMG, ZEL_MB_CMD_DSP_CTRL, ZEL_MB_CMD_DSP_UNLOAD,
             ZEL_MB_CMD_DSP_GET_IMG_CFG, 1024, 0x10000000,
             {"no firmware", "some parts loaded", "all parts loaded, stopped", "started",
              "running, second region locked"}}},
};

const std::map<std::string, uint32_t> kSubOps = {
    {"state", FW_CTRL_STATE}, {"start", FW_CTRL_START}, {"stop", FW_CTRL_STOP},
    {"resume", FW_CTRL_RESUME}, {"halt", FW_CTRL_HALT}};

// Maps a mailbox status to text; a number missing from the table reads "other error", and
// print_status() shows the number with it.
const char* reply_status(uint32_t s) {
  static const std::map<uint32_t, const char*> kNames = {
      {0, "success"}, {1, "invalid arguments"}, {2, "not allowed or mismatch"}, {3, "busy"},
      {4, "already started"}, {5, "no memory or resources"}, {6, "bad handle"},
      {128, "generic"}, {129, "not valid or not supported"}, {130, "timed out"},
      {131, "bad state"}};
  auto it = kNames.find(s);
  return it == kNames.end() ? "other error" : it->second;
}

// One command to a morvath port as its client identity, with an optional
// page shared for the command.
struct PortCall {
  // Declared before client, so the connection is created first and destroyed after the client that
  // was attached through it.
  std::unique_ptr<socsim::client::Sim> sim;
  std::unique_ptr<socsim::client::Client> client;
  handle_t chan = INVALID_IPC_HANDLE;
  uint8_t* page = nullptr;

  // Looks up which identity the port expects, attaches under it and connects. Each failure throws,
  // so a constructed PortCall has an open channel.
  PortCall(const socctl::Context& ctx, const std::string& port) : sim(ctx.connect()) {
    // The simulator publishes the identity as a value keyed by the port's name. If it does not
    // parse as a UUID, no client is attached.
    std::string id = sim->value("morvath.client_uuid." + port);
    socsim::Uuid uuid{};
    if (!socsim::parse_uuid(id, &uuid)) throw std::runtime_error("no client identity for " + port);
    client = sim->attach(socsim::Cpu::kZel, uuid, "", "socctl-fw");
    client->use();
    // The port may not be published yet just after a boot, so wait up to 5000 ms for it; the
    // connection is tried when the wait succeeds.
    if (!sim->wait_port(socsim::Cpu::kZel, port, 5000) || kipc_connect(&chan, port.c_str()) < 0)
      throw std::runtime_error("cannot reach " + port);
  }
  // Maps the page on first use and returns the same one afterwards. Asking for it is also what
  // makes call() share it, so it must be requested before the call; commands that carry no page
  // leave it unmapped.
  uint8_t* shared_page() {
    if (!page)
      page = (uint8_t*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
    return page;
  }
  // Sends one command and waits for its reply. A transport failure throws, while a refusal by the
  // service comes back in the reply's status for the caller to check.
  mbox_rsp call(uint32_t cmd, std::vector<uint32_t> args) {
    // Selected again for each call because another client may have become current since the
    // constructor: load() switches to its loader in between.
    client->use();
    handle_t mem = INVALID_IPC_HANDLE;
    if (page) {
      // The reference is writable because the page also carries results back, as in config().
      long h = keslin_memref_create(page, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
      if (h < 0) throw std::runtime_error("memory reference failed");
      mem = (handle_t)h;
    }
    mbox_req req = {};
    req.cmd = cmd;
    req.argc = (uint32_t)args.size();
    // The words must fit req.args. The callers in this file pass four at most.
    for (size_t i = 0; i < args.size(); i++) req.args[i] = args[i];
    uint32_t lead = 0;
    // The message is four zero bytes followed by the request structure, gathered from two buffers
    // into one send.
    ipc_iovec_t iov[2] = {{&lead, 4}, {&req, sizeof req}};
    // The handle count is 1 when a page is shared and 0 otherwise; with 0 the pointer to mem is
    // not used.
    ipc_msg_t msg = {2, iov, mem == INVALID_IPC_HANDLE ? 0u : 1u, &mem};
    long rc = keslin_send_msg(chan, &msg);
    // Our handle is closed whether or not the send worked, so repeated calls do not pile up
    // handles. The mapping stays, and the reply is read through it.
    if (mem != INVALID_IPC_HANDLE) keslin_close(mem);
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    mbox_rsp rsp = {};
    // The terms are tested in order, so nothing is received unless the send worked and a message
    // is waiting. The reply must be exactly one mbox_rsp; a shorter one counts as no reply.
    if (rc < 0 || keslin_wait(chan, &ev, 60000) < 0 || !(ev.event & IPC_HANDLE_POLL_MSG) ||
        kipc_recv1(chan, sizeof rsp, &rsp, sizeof rsp) != (int)sizeof rsp)
      throw std::runtime_error("no reply");
    return rsp;
  }
};

// The reference points into the constant table and stays valid for the whole run. An unknown name
// throws, before any connection in load() and config().
const Block& block_of(const std::string& name) {
  auto it = kBlocks.find(name);
  if (it == kBlocks.end()) throw std::runtime_error("unknown block " + name + " (kru, rux, dsp)");
  return it->second;
}

void print_status(const mbox_rsp& r) { printf("status=%u (%s)\n", r.status, reply_status(r.status)); }

void print_state(const Block& b, const mbox_rsp& r) {
  print_status(r);
  // The state is shown when the command succeeded with exactly one value. A number of 5 or more
  // prints "?" instead of reading past the names.
  if (r.status == 0 && r.valc == 1)
    printf("state=%u (%s)\n", r.vals[0], r.vals[0] < 5 ? b.states[r.vals[0]] : "?");
}

// Places the body in the carve-out as one client, then asks for authentication as another, with
// the header in the shared page. The image and address are checked first, so a bad one fails
// before anything is connected or written.
int load(const socctl::Context& ctx, const std::string& name, const std::string& file,
         uint32_t addr) {
  const Block& b = block_of(name);
  // Zero stands for "not given", so an explicit --addr 0 also selects the block's default.
  if (!addr) addr = b.body;
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), {});
  // A file of exactly the header size passes and has an empty body; the check also keeps the
  // subtraction below from wrapping.
  if (img.size() < IMG_HDR_SIZE)
    throw std::runtime_error("an image is a 4096-byte header page, then the body");
  const size_t body = img.size() - IMG_HDR_SIZE;
  const Carveout* co = nullptr;
  // Compares by subtraction so that no sum can overflow. For addr 0x48100000 the offset is
  // 0x100000, which leaves 0x200000 - 0x100000 = 0x100000 bytes for the body.
  for (const Carveout& c : kCarveouts)
    if (addr >= c.base && addr - c.base <= c.size && body <= c.size - (addr - c.base)) co = &c;
  if (!co) throw std::runtime_error("the body does not fit a firmware carve-out at that address");
  PortCall pc(ctx, "image-manager-port");
  // The body goes to the carve-out through the loader's window.
  auto loader = pc.sim->attach(socsim::Cpu::kZel, socsim::client::make_uuid(0x46), "fw-loader",
                               "socctl-fw-loader");
  // The mapping below must be made as the loader, not as the port's client, which the PortCall
  // constructor left current.
  loader->use();
  void* carve = nullptr;
  if (keslin_mmap(&carve, co->size,
                  KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                      KESLIN_MMAP_FLAG_PROT_WRITE,
                  co->window) < 0)
    throw std::runtime_error("no firmware carve-out window");
  // Must come before the call, because the command carries just the body's physical address and
  // the service has to find the bytes there.
  memcpy((uint8_t*)carve + (addr - co->base), img.data() + IMG_HDR_SIZE, body);
  memcpy(pc.shared_page(), img.data(), IMG_HDR_SIZE);
  // Switches back to the port's client by itself. The body's address is the third argument word.
  mbox_rsp r = pc.call(b.auth, {0, 0, addr, 0});
  print_status(r);
  return r.status == 0 ? 0 : 1;
}

// A protection level by its number and the values it stands for.
std::string level_name(uint32_t level) {
  // Indexed by level; a number past the table is printed with a note, so 3 gives "3
  // (unsupported)".
  static const char* const kLevels[] = {"0 (protection 0x22, stream type 2)",
                                        "1 (protection 0x44, stream type 4)",
                                        "2 (protection 0xcc, stream type 5)"};
  return level < 3 ? kLevels[level] : std::to_string(level) + " (unsupported)";
}

// A DSP region descriptor: base, size, attribute.
void print_region(const char* field, uint32_t d) {
  // The top 20 bits are the base, bits 1 to 11 the size in MiB and bit 0 the attribute. For
  // 0x10000005 the base is 0x10000000, the size field is 2, giving 0x200000, and bit 0 selects
  // "full protection".
  printf("%s=0x%08x (base 0x%08x, size 0x%x, %s)\n", field, d, d & 0xfffff000u,
         (d << 19) & 0x7ff00000u, d & 1 ? "full protection" : "protection & 7 | 8");
}

// Decodes a saved configuration by the block's own layout: the same offset holds different fields
// for different blocks, so the name decides how the page is read.
void print_config(const std::string& name, const uint8_t* page, uint32_t len) {
  auto w = [&](uint32_t off) {
    uint32_t v;
    memcpy(&v, page + off, 4);
    return v;
  };
  if (name == "kru") {
    // With version 0 the level is shown as 0 and the word at 0x20 is ignored; later versions take
    // the level from that word.
    printf("region_start=0x%08x\nload_addr=0x%08x\nfw_size=0x%x\nversion=%u\nprot_level=%s\n"
           "data_base=0x%08x\ndata_size=0x%x\n",
           w(0x00), w(0x04), w(0x08), w(0x1c),
           level_name(w(0x1c) == 0 ? 0 : w(0x20)).c_str(), w(0x24), w(0x28));
  } else if (name == "rux") {
    // One word packs two fields, the offset in the low half and the length in the high half:
    // 0x00400014 reads as offset 20, length 64.
    const uint32_t bl = w(0x10);
    printf("version=%u\nload_addr=0x%08x\nfw_size=0x%x\nprot_level=%s\nbl_offset=%u\n"
           "bl_len=%u\n",
           w(0x00), w(0x04), w(0x08), level_name(w(0x0c)).c_str(), bl & 0xffff, bl >> 16);
  } else {
    // Each DSP part takes 256 bytes, so a length of 1024 gives four. A tail shorter than a whole
    // part is not decoded.
    for (uint32_t off = 0; off + 256 <= len; off += 256) {
      const uint8_t* p = page + off;
      // Like w, but relative to the current part.
      auto pw = [&](uint32_t o) {
        uint32_t v;
        memcpy(&v, p + o, 4);
        return v;
      };
      printf("part %u: load_addr=0x%08x present=%s\n", pw(0x0c), pw(0x04),
             pw(0x1c) ? "yes" : "no");
      // The level and the three regions are read from the first part alone.
      if (off == 0) {
        printf("prot_level=%s\n", level_name(pw(0x20)).c_str());
        print_region("ro_region", pw(0xd0));
        print_region("region1", pw(0xd4));
        print_region("region2", pw(0xd8));
      }
    }
  }
}

int config(const socctl::Context& ctx, const std::string& name) {
  const Block& b = block_of(name);
  PortCall pc(ctx, "image-manager-port");
  // Requested before the call so that it is shared with it; the service writes the configuration
  // here.
  uint8_t* page = pc.shared_page();
  // The third word gives the room in the page. On success the first reply value is the length to
  // decode.
  mbox_rsp r = pc.call(b.cfg, {0, 0, 4096});
  print_status(r);
  if (r.status != 0) return 1;
  print_config(name, page, r.vals[0]);
  return 0;
}

int sjtag_status(const socctl::Context& ctx) {
  PortCall pc(ctx, "com.ostrell.zel.sjtag");
  mbox_rsp r = pc.call(ZEL_MB_CMD_SJTAG_STATUS, {});
  print_status(r);
  // The phase is a three-bit field, so eight entries cover every index; the last two have just
  // their numbers.
  static const char* const kPhases[] = {"idle", "started", "input accepted", "challenge ready",
                                        "response accepted", "ended", "6", "7"};
  // The top four bits tell how the last step ended and the other 28 are the state. In 0x00230000
  // the class is 0, the phase is 3, "challenge ready", and the error field is 2.
  uint32_t st = r.vals[1], cls = st & 0xF0000000u;
  printf("allowed=%s\n", r.vals[0] ? "yes" : "no");
  printf("state=0x%08x\nphase=%u (%s)\nerror=%u\ninput_ready=%u\nchallenge_ready=%u\n"
         "response_accepted=%u\n",
         st & 0x0FFFFFFFu, st >> 16 & 7, kPhases[st >> 16 & 7], st >> 20 & 7,
         !!(st & SJTAG_ST_INPUT_READY), !!(st & SJTAG_ST_CHALLENGE_READY),
         !!(st & SJTAG_ST_RESPONSE_OK));
  // Class 0 is success and one class is named as bad state; the remaining ones are reported simply
  // as failed.
  printf("last_step=%s\naux_status=0x%08x\n",
         cls == 0 ? "succeeded" : cls == SJTAG_CLASS_BAD_STATE ? "bad state" : "failed",
         r.vals[2]);
  return 0;
}

// Takes the words as one list and picks the operation by the first word and the count, so a
// missing or extra word ends at the usage text with exit code 2. Block names are checked later, by
// block_of(), which throws.
socctl::Command setup_fw(CLI::App& root) {
  auto args = std::make_shared<std::vector<std::string>>();
  auto addr = std::make_shared<uint32_t>(0);
  CLI::App* sub = root.add_subcommand("fw", "accelerator firmware: load, ctrl, unload, config");
  sub->add_option("args", *args, "load BLOCK IMAGE | ctrl BLOCK OP | unload BLOCK | config BLOCK")
      ->required();
  sub->add_option("--addr", *addr, "load: the body's physical address");
  return {sub, [args, addr](socctl::Context& ctx) {
            const auto& a = *args;
            if (a.size() == 3 && a[0] == "load") return load(ctx, a[1], a[2], *addr);
            if (a.size() == 2 && a[0] == "config") return config(ctx, a[1]);
            if (a.size() == 2 && a[0] == "unload") {
              PortCall pc(ctx, "image-manager-port");
              mbox_rsp r = pc.call(block_of(a[1]).unload, {});
              print_status(r);
              return r.status == 0 ? 0 : 1;
            }
            // The operation is looked up in the condition, so an unknown one falls through to the
            // usage text and at() below always finds its key.
            if (a.size() == 3 && a[0] == "ctrl" && kSubOps.count(a[2])) {
              const Block& b = block_of(a[1]);
              PortCall pc(ctx, "image-manager-port");
              mbox_rsp r = pc.call(b.ctrl, {kSubOps.at(a[2])});
              print_state(b, r);
              return r.status == 0 ? 0 : 1;
            }
            fprintf(stderr, "socctl: fw load BLOCK IMAGE [--addr PADDR] | ctrl BLOCK state|start|stop|resume|halt"
                            " | unload BLOCK | config BLOCK\n");
            return 2;
          }};
}
SOCCTL_COMMAND(setup_fw);

socctl::Command setup_sjtag(CLI::App& root) {
  auto what = std::make_shared<std::string>();
  CLI::App* sub = root.add_subcommand("sjtag", "secure-JTAG state");
  sub->add_option("what", *what, "status")->required();
  return {sub, [what](socctl::Context& ctx) {
            // The word is checked before sjtag_status() connects, so a mistyped one gives the
            // usage text and 2 even with no SoC running.
            if (*what != "status") {
              fprintf(stderr, "socctl: sjtag status\n");
              return 2;
            }
            return sjtag_status(ctx);
          }};
}
SOCCTL_COMMAND(setup_sjtag);

}  // namespace
