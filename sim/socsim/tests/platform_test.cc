// The seams models and services build on: initiators of register and
// physical accesses, windows into part of a block, protection guards on
// device DMA, fuse-like and persistent state (also across SIGKILL), reboots,
// and services with several ports, a profile section and send-unblocked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "socsim/client.h"
#include "test_msgs.h"

using socsim::Cpu;
using socsim::client::Client;
using socsim::client::make_uuid;
using socsim::client::Sim;
using socsim_test::send_str;

namespace {

constexpr uint32_t kRw = KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                         KESLIN_MMAP_FLAG_PROT_WRITE;
constexpr uint32_t kRo = KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ;

// td0 masters DMA; td1 is also reachable at physical 0x20000000; mpu guards
// physical memory against devices.
const char* kProfile = R"({
  "values": {"socsim.test_service": "1"},
  "boot_values": {"test.nonce": 16},
  "services": {"TestMulti": {"greeting": "hi"}},
  "memories": [
    {"name": "src", "size": 4096, "paddr": "0x10000000", "hex": "0f0000f0"},
    {"name": "fuses", "size": 4096, "paddr": "0x10002000", "fuse": true, "persist": true},
    {"name": "nv", "size": 4096, "persist": true},
    {"name": "scratch", "size": 4096, "hex": "01"},
    {"name": "big", "size": 8192, "fill": 34, "hex": "11111111"},
    {"name": "modelfuse", "size": 4096, "paddr": "0x10004000", "persist": true}],
  "devices": [
    {"name": "td0", "model": "testdev", "cpu": "zel", "size": 4096},
    {"name": "td1", "model": "testdev", "cpu": "zel", "size": 4096, "paddr": "0x20000000",
     "fuse_memory": "modelfuse"},
    {"name": "mpu", "model": "testmpu", "cpu": "zel", "size": 4096}],
  "apps": [
    {"name": "zel-user", "binary": "sim/socsim_testapp", "cpu": "zel", "autostart": false,
     "windows": [{"id": 1, "device": "td0"}, {"id": 3, "device": "mpu"},
                 {"id": 4, "device": "td0", "offset": 4, "size": 8},
                 {"id": 5, "memory": "big", "offset": 4096, "access": "r"},
                 {"id": 6, "memory": "nv"}, {"id": 7, "memory": "fuses", "access": "r"},
                 {"id": 8, "memory": "scratch"}, {"id": 9, "memory": "modelfuse", "access": "r"}]},
    {"name": "main-user", "binary": "sim/socsim_testapp", "cpu": "main", "autostart": false,
     "windows": [{"id": 1, "device": "td0"}]},
    {"name": "boot-app", "binary": "sim/socsim_testapp", "cpu": "main",
     "args": ["echo", "test.boot"]}]
})";

struct Rig {
  std::unique_ptr<Sim> sim;
  std::unique_ptr<Client> zel;
  explicit Rig(const std::filesystem::path& state_dir = {}) {
    sim = Sim::start({.profile_json = kProfile, .clock_scale = 0, .state_dir = state_dir});
    zel = sim->attach(Cpu::kZel, make_uuid(0x21), "zel-user", "zel-tester");
    zel->use();
  }
  static volatile uint32_t* map(uint32_t id, size_t size = 4096, uint32_t flags = kRw) {
    void* p = nullptr;
    long rc = keslin_mmap(&p, size, flags, id);
    EXPECT_EQ(rc, 0) << "window " << id;
    return static_cast<volatile uint32_t*>(p);
  }
  bool has(const std::string& state_of, const std::string& text) {
    return sim->device_state(state_of).find(text) != std::string::npos;
  }
  // A copy by td0 (as its own DMA master); returns td0's error count after.
  uint32_t copy(volatile uint32_t* td0, uint32_t src, uint32_t dst, uint32_t len) {
    mmio_write32(td0 + 4, src);
    mmio_write32(td0 + 5, dst);
    mmio_write32(td0 + 6, len);
    mmio_write32(td0 + 3, 1);
    sim->step_ns(1);
    return mmio_read32(td0 + 8);
  }
};

std::string state_dir_for_test() {
  char tmpl[] = "/tmp/socsim-state-XXXXXX";
  return mkdtemp(tmpl);
}

TEST(Seams, RegisterAndPhysicalAccessesCarryTheirInitiator) {
  Rig s;
  volatile uint32_t* td0 = s.map(1);
  mmio_write32(td0 + 1, 1);
  EXPECT_TRUE(s.has("td0", "last_write=app zel-tester@zel " + socsim::uuid_string(make_uuid(0x21))))
      << s.sim->device_state("td0");
  // The same block seen from the other CPU.
  auto main = s.sim->attach(Cpu::kMain, make_uuid(0x31), "main-user", "main-tester");
  main->use();
  mmio_write32(s.map(1) + 1, 2);
  EXPECT_TRUE(s.has("td0", "last_write=app main-tester@main"));
  // td0 copies a word of memory into td1's SCRATCH through the physical
  // address space: td1 sees td0 as the initiator.
  s.zel->use();
  EXPECT_EQ(s.copy(td0, 0x10000000, 0x20000004, 4), 0u);
  EXPECT_TRUE(s.has("td1", "SCRATCH=0xf000000f")) << s.sim->device_state("td1");
  EXPECT_TRUE(s.has("td1", "last_write=device td0@zel"));
  // Physical accesses into a block go in words.
  EXPECT_EQ(s.copy(td0, 0x10000000, 0x20000006, 2), 1u);
  EXPECT_EQ(s.sim->stats()["guest_errors"].get<int>(), 1);
}

TEST(Seams, WindowsIntoPartOfABlockStopAtTheirEnd) {
  Rig s;
  volatile uint32_t* td0 = s.map(1);
  mmio_write32(td0 + 1, 0xC0FFEE);
  void* p = nullptr;
  EXPECT_EQ(keslin_mmap(&p, 4096, kRw, 4), ERR_INVALID_ARGS);  // larger than the window
  volatile uint32_t* part = s.map(4, 8);
  EXPECT_EQ(mmio_read32(part), 0xC0FFEEu);  // td0 + 4
  mmio_write32(part + 2, 5);                // past the end: td0's CTRL stays
  EXPECT_EQ(mmio_read32(part + 2), 0u);
  EXPECT_EQ(mmio_read32(td0 + 3), 0u);
  EXPECT_EQ(s.sim->stats()["guest_errors"].get<int>(), 2);
  // The second page of "big".
  EXPECT_EQ(keslin_mmap(&p, 8192, kRo, 5), ERR_INVALID_ARGS);
  volatile uint32_t* page = s.map(5, 4096, kRo);
  EXPECT_EQ(page[0], 0x22222222u);
  EXPECT_EQ(page[1023], 0x22222222u);
}

TEST(Seams, GuardRefusesDeviceAccessAsAGuestError) {
  Rig s;
  volatile uint32_t* td0 = s.map(1);
  volatile uint32_t* mpu = s.map(3);
  mmio_write32(mpu + 1, 0x10000000);
  mmio_write32(mpu + 2, 0x1000);
  mmio_write32(mpu + 0, 1);
  EXPECT_EQ(s.copy(td0, 0x10000000, 0x20000004, 4), 1u);  // read refused
  EXPECT_EQ(s.copy(td0, 0x20000004, 0x10000ffc, 4), 2u);  // write refused
  auto stats = s.sim->stats();
  ASSERT_GE(stats["recent_guest_errors"].size(), 1u);
  std::string first = stats["recent_guest_errors"][0].get<std::string>();
  EXPECT_NE(first.find("read of 4 bytes at 0x10000000 by device td0@zel refused: mpu protects it"),
            std::string::npos) << first;
  EXPECT_TRUE(s.has("td1", "SCRATCH=0x00000000"));
  mmio_write32(mpu + 0, 0);
  EXPECT_EQ(s.copy(td0, 0x10000000, 0x20000004, 4), 2u);
  EXPECT_TRUE(s.has("td1", "SCRATCH=0xf000000f"));
}

TEST(Seams, FuseBitsAndPersistentStateSurviveSigkill) {
  std::string dir = state_dir_for_test();
  {
    Rig s(dir);
    volatile uint32_t* td0 = s.map(1);
    for (uint32_t v : {1u, 0u, 2u}) mmio_write32(td0 + 9, v);  // FUSE only gains bits
    EXPECT_EQ(mmio_read32(td0 + 9), 3u);
    mmio_write32(td0 + 10, 0x1234);  // NV
    // Whatever writes a fuse memory (here DMA), it only gains bits; one
    // declared so by a model (td1) alike.
    for (uint32_t fuses : {0x10002000u, 0x10004000u}) {
      s.copy(td0, 0x10000000, fuses, 4);
      s.copy(td0, 0x10000004, fuses, 4);
    }
    void* p = nullptr;
    EXPECT_EQ(keslin_mmap(&p, 4096, kRw, 7), ERR_ACCESS_DENIED);
    volatile uint32_t* nv = s.map(6);
    nv[0] = 0xAB;
    int64_t now;
    keslin_gettime_ns(&now);  // the next call ends the event that wrote it
    s.sim->kill_hard();
  }
  Rig s(dir);
  volatile uint32_t* td0 = s.map(1);
  EXPECT_EQ(mmio_read32(td0 + 9), 3u);
  EXPECT_EQ(mmio_read32(td0 + 10), 0x1234u);
  EXPECT_EQ(s.map(7, 4096, kRo)[0], 0xf000000fu);
  EXPECT_EQ(s.map(9, 4096, kRo)[0], 0xf000000fu);
  EXPECT_EQ(s.map(6)[0], 0xABu);
  std::filesystem::remove_all(dir);
}

TEST(Seams, RebootRenewsPerBootValuesAndKeepsPersistentState) {
  Rig s;
  ASSERT_TRUE(s.sim->wait_port(Cpu::kMain, "test.boot"));
  volatile uint32_t* td0 = s.map(1);
  mmio_write32(td0 + 1, 0x55);      // SCRATCH: reset on reboot
  mmio_write32(td0 + 10, 0x77);     // NV: kept
  volatile uint32_t* scratch = s.map(8);
  scratch[0] = 0x99;
  std::string nonce = s.sim->value("test.nonce");
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(s.sim->value("socsim.boot_count"), "1");

  EXPECT_EQ(s.sim->reboot(), 2u);
  EXPECT_NE(s.sim->value("test.nonce"), nonce);
  EXPECT_EQ(s.sim->value("socsim.boot_count"), "2");
  EXPECT_EQ(mmio_read32(td0 + 1), 0u);
  EXPECT_EQ(mmio_read32(td0 + 10), 0x77u);
  EXPECT_EQ(scratch[0], 0x01u);  // the profile's contents again
  auto st = s.sim->status("boot-app");
  EXPECT_EQ(st.state, "running");
  EXPECT_EQ(st.starts, 2);
  EXPECT_TRUE(s.sim->wait_port(Cpu::kMain, "test.boot"));
}

TEST(Seams, PublishedRegistersAreReadInPlaceAfterTheWritesBeforeThem) {
  Rig s;
  volatile uint32_t* td0 = s.map(1);
  auto reads = [&] { return s.sim->stats()["register_reads"].get<int>(); };
  int before = reads();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(mmio_read32(td0 + 2), 0u);  // STATUS
  EXPECT_EQ(mmio_read32(td0), 0x7E570001u);                             // ID
  EXPECT_EQ(reads(), before);
  // A read right after a write sees the write's effect (BUSY), going to the
  // simulator once; then in place again, and a timer's effect shows there.
  mmio_write32(td0 + 7, 1000);        // DELAY_NS
  mmio_write32(td0 + 4, 0x10000000);  // SRC
  mmio_write32(td0 + 5, 0x10000000);  // DST
  mmio_write32(td0 + 6, 4);           // LEN
  mmio_write32(td0 + 3, 1);           // CTRL.START
  EXPECT_EQ(mmio_read32(td0 + 2), 2u);
  EXPECT_EQ(mmio_read32(td0 + 2), 2u);
  EXPECT_EQ(reads(), before + 1);
  s.sim->step_ns(1000);
  EXPECT_EQ(mmio_read32(td0 + 2), 1u);  // DONE
  // Another app's write is seen once its call is done.
  auto other = s.sim->attach(Cpu::kZel, make_uuid(0x22), "zel-user");
  other->use();
  mmio_write32(s.map(1) + 2, 1);  // DONE is write-1-to-clear
  int64_t now;
  keslin_gettime_ns(&now);
  s.zel->use();
  EXPECT_EQ(mmio_read32(td0 + 2), 0u);
  // Through a window into part of the block: STATUS at 4, and the end stops.
  volatile uint32_t* part = s.map(4, 8);
  int at = reads();
  EXPECT_EQ(mmio_read32(part + 1), 0u);
  EXPECT_EQ(reads(), at);
  EXPECT_EQ(mmio_read32(part + 2), 0u);  // past the end: the kernel says no
  EXPECT_EQ(s.sim->stats()["guest_errors"].get<int>(), 1);
}

// The next message, already queued (the clock stands still).
std::string next_str(handle_t h) { return socsim_test::wait_str(h, 0); }

TEST(Seams, ServiceOnSeveralPortsWithItsProfileSectionAndSendUnblocked) {
  Rig s;
  auto main = s.sim->attach_normal_world(Cpu::kMain);
  for (auto* c : {main.get(), s.zel.get()}) {
    c->use();
    std::string port = c == main.get() ? "socsim.test.a" : "socsim.test.b";
    handle_t ch = static_cast<handle_t>(keslin_connect(port.c_str(), 0));
    ASSERT_GE(ch, 1);
    send_str(ch, "hello");
    EXPECT_EQ(next_str(ch), port + " hi");
  }
  handle_t ch = static_cast<handle_t>(keslin_connect("socsim.test.b", 0));
  struct {
    const char* name;
    const char* kind;
  } finds[] = {{"td1", "device"}, {"socsim.test.echo", "service"}, {"TestMulti", "service"},
               {"nothing", "none"}};
  for (auto& f : finds) {
    send_str(ch, std::string("find:") + f.name);
    EXPECT_EQ(next_str(ch), f.kind) << f.name;
  }
  // Six replies through a queue of two: the service goes on as room frees.
  send_str(ch, "flood:6");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(next_str(ch), std::to_string(i));
  EXPECT_EQ(next_str(ch), "<none>");
}

}  // namespace
