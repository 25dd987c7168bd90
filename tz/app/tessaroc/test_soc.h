#pragma once

// The SoC tessaroc's tests run on: the default profile's fragments of the
// apps on the road of a chain request (the coprocessor's crypto service and
// hardware manager, the mailbox and zelproxy, sternwold, tessaroc), the
// first-stage DICE data imported into morvath as the coprocessor's boot code
// would, and the independent verifier (bcc_check.py, cbor2 and cryptography).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "tessaroc.h"
#include "kipc/kipc.h"
#include "socsim/channel.h"
#include "socsim/client.h"
#include "test_bytes.h"
#include "test_fragments.h"

namespace tessaroc_test {

using dolvane_test::Bytes;
using dolvane_test::cat;
using dolvane_test::words;
using socsim::Cpu;
using socsim::client::Client;
using socsim::client::Sim;
namespace fs = std::filesystem;

constexpr char kTessarocUuid[] = "74657373-6172-6f63-0000-000000000001";
constexpr char kKeystoreUuid[] = "6b657973-746f-7265-0000-000000000001";
constexpr char kClient1Uuid[] = "74657373-636c-6e74-0000-000000000001";
constexpr char kOtherUuid[] = "74657373-636c-6e74-0000-0000000000ff";
constexpr char kDiceMboxUuid[] = "6d626f78-2d64-6963-0000-000000000004";
constexpr char kImageMboxUuid[] = "6d626f78-2d69-6d67-0000-000000000001";
constexpr char kPort[] = "com.ostrell.keslin.tessaroc";
constexpr uint32_t kPage = 4096;

inline socsim::Uuid uuid(const char* s) {
  socsim::Uuid u{};
  if (*s) {
    EXPECT_TRUE(socsim::parse_uuid(s, &u));
  }
  return u;
}

inline uint32_t rd32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  if (b.size() >= at + 4) memcpy(&v, b.data() + at, 4);
  return v;
}
inline std::string to_hex(const uint8_t* p, size_t n) {
  std::string s;
  char x[3];
  for (size_t i = 0; i < n; i++) snprintf(x, sizeof x, "%02x", p[i]), s += x;
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline std::string python() {
  return std::system("python3 -c 'import cbor2, cryptography' 2>/dev/null") == 0
             ? "python3"
             : "/usr/bin/python3";
}

// A command's output (stdout and stderr) and whether it exited 0.
inline bool run(const std::string& cmd, std::string* out) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  char buf[512];
  out->clear();
  while (f && fgets(buf, sizeof buf, f)) *out += buf;
  return f && pclose(f) == 0;
}

// A scratch file that goes away with the object.
struct TempFile {
  fs::path path;
  explicit TempFile(const Bytes& b, const std::string& tag = "t") {
    static int n = 0;
    path = fs::temp_directory_path() /
           ("tessaroc-" + std::to_string(getpid()) + "-" + tag + std::to_string(n++));
    std::ofstream(path, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
  }
  ~TempFile() { fs::remove(path); }
  std::string str() const { return path.string(); }
};

// The verifier's verdict: its output, which starts "ok" when it agreed.
inline std::string check(const std::string& args) {
  std::string out;
  run(python() + " " TESSAROC_SOURCE_DIR "/bcc_check.py " + args, &out);
  return out;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The profile: the fragments of the road, morvath, zelproxy, dolvane and
// sternwold at boot, tessaroc started by the tests.
inline nlohmann::json profile(std::set<std::string> autostart = {"morvath", "zelproxy"}) {
  nlohmann::json p = nlohmann::json::parse(delivery_test::fragments(
      {"zel-dolvane.json", "qiv.json", "morvath.json", "morvath-hw.json", "sternwold.json",
       "zelproxy.json", "dolvane.json", "dolvane-hw.json", "tessaroc.json"},
      autostart));
  for (auto& a : p["apps"])
    if (a["name"] == "tessaroc" && !autostart.count("tessaroc")) a["autostart"] = false;
  return p;
}

// Flag 14 set, or unreadable (its queries answered with an error).
inline void select_zel_path(Sim& sim, bool unreadable) {
  if (unreadable)
    sim.set_fault("cdt.fail_flag", "14");
  else
    sim.set_value("cdt.flag.14", "1");
}

// One mailbox command to a coprocessor port as the mailbox delivery hands it
// over ({lead word, cmd, argc, args}, a page attached): the reply's status,
// or -1 when there was none.
inline long zel_mailbox_call(Sim& sim, const char* client, const char* port, uint32_t cmd,
                             std::vector<uint32_t> args, const std::string& page_bytes) {
  auto c = sim.attach(Cpu::kZel, uuid(client), "", "boot-stage");
  c->use();
  if (!sim.wait_port(Cpu::kZel, port)) return -1;
  long h = keslin_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
  uint8_t* page = static_cast<uint8_t*>(std::aligned_alloc(kPage, kPage));
  memset(page, 0, kPage);
  memcpy(page, page_bytes.data(), std::min(page_bytes.size(), (size_t)kPage));
  long mem = keslin_memref_create(page, kPage, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
  uint32_t msg[16] = {0, cmd, (uint32_t)args.size()};
  for (size_t i = 0; i < args.size() && i < 13; i++) msg[3 + i] = args[i];
  ipc_iovec_t iov = {msg, sizeof msg};
  handle_t hm = (handle_t)mem;
  ipc_msg_t m = {1, &iov, 1, &hm};
  long rc = h >= 0 && mem >= 0 ? keslin_send_msg((handle_t)h, &m) : -1;
  if (mem >= 0) keslin_close((handle_t)mem);
  uint32_t rsp[16] = {};
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  if (rc >= 0 && keslin_wait((handle_t)h, &ev, 20000) == 0)
    rc = kipc_recv1((handle_t)h, 0, rsp, sizeof rsp);
  if (h >= 0) keslin_close((handle_t)h);
  std::free(page);
  return rc == 64 ? (long)rsp[1] : -1;
}

// The first-stage DICE data, made by the verifier of morvath's DICE port,
// imported by command 200 as the coprocessor's first boot stage does.
inline bool import_first_stage(Sim& sim, std::string* why) {
  fs::path bl1 = fs::temp_directory_path() / ("tessaroc-bl1-" + std::to_string(getpid()));
  if (!run(python() + " " MORVATH_TESTDATA_DIR "/dice_chain.py make " + bl1.string(), why))
    return false;
  std::string b = read_file(bl1);
  fs::remove(bl1);
  long st = zel_mailbox_call(sim, kDiceMboxUuid, "com.ostrell.zel.dice", 200, {}, b);
  *why = "import answered " + std::to_string(st);
  return st == 0;
}

// The main processor's boot diary for the six images whose rollback minimum
// the signed counter reads (command 0xaa on the image-manager port, as the
// boot stages leave it): each {type, minimum 1, rollback}.
inline bool import_boot_records(Sim& sim, int32_t rollback) {
  std::string page;
  for (const char* t : {"EPBL", "BL31", "LDFW", "DOVA", "BL2", "OBL"}) {
    std::string r(44, '\0');
    memcpy(r.data(), t, strnlen(t, 4));
    const uint32_t min_rb = 1;
    memcpy(r.data() + 4, &min_rb, 4);
    memcpy(r.data() + 8, &rollback, 4);
    memset(r.data() + 12, 0x42, 32);
    page += r;
  }
  return zel_mailbox_call(sim, kImageMboxUuid, "image-manager-port", 0xaa, {0, 0, 6}, page) == 0;
}

// A client channel to the port.
struct Conn : socsim::client::Channel {
  Conn(Sim& sim, const char* id) : Channel(sim, id, kPort) { uuid(id); }  // the identity parses
  // The reply to msg; empty when the channel closed instead (*hup set).
  Bytes call(const Bytes& msg, bool* hup = nullptr) {
    return Channel::call(msg, 20000, hup, TESSAROC_MAX_MSG_SIZE + 16);
  }
  // The channel was refused: it hangs up without a request.
  bool refused() { return Channel::refused(20000); }
};

inline Bytes header(uint32_t cmd, uint32_t test_mode = 0, uint64_t context = 0) {
  return words({cmd, test_mode, (uint32_t)context, (uint32_t)(context >> 32)});
}
inline Bytes sign_request(uint16_t data_size, uint32_t aad_size, size_t data_bytes, size_t aad_bytes,
                   int16_t alg = -8) {
  Bytes b = cat({header(TESSAROC_CMD_SIGN_DATA), words({(uint32_t)(uint16_t)alg |
                                                        ((uint32_t)data_size << 16)}),
                 words({aad_size})});
  b.resize(b.size() + data_bytes + aad_bytes, 0x33);
  return b;
}
inline Bytes first(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
inline Bytes reply(uint32_t cmd, int32_t status, uint32_t size) {
  return words({cmd, (uint32_t)status, size});
}

}  // namespace tessaroc_test
