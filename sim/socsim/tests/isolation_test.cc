// Hostile apps (socsim_testapp's hostile modes, host or ARM builds) trying
// to step around the kernel: the control socket from the processes they
// start, writes to read-only memory, replies they never read, exhausting the
// kernel's memory, another app's interrupt. Each is refused and the rest of
// the SoC goes on.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "keslin/syscalls.h"
#include "socsim/client.h"
#include "test_msgs.h"

using socsim::Cpu;
using socsim::client::make_uuid;
using socsim::client::Sim;
using socsim_test::send_str;

namespace {

// Each app has autostart false, so nothing hostile runs until a test starts it by name. Window id
// 9 of rowindow matches the "9" in its args, and the rom's first byte 0x5a is the value the
// read-only checks look for. irq-owner and irq-thief run the same mode; only the "irqs" entry
// tells them apart.
const char* kProfile = R"({
  "memories": [{"name": "rom", "size": 4096, "persist": true, "hex": "5a"}],
  "devices": [{"name": "testdev0", "model": "testdev", "cpu": "zel", "size": 4096}],
  "apps": [
    {"name": "escape", "uuid": "e5ca9e00-0000-0000-0000-000000000001", "binary": "sim/socsim_testapp", "autostart": false, "args": ["escape"]},
    {"name": "rowindow", "binary": "sim/socsim_testapp", "cpu": "zel", "autostart": false,
     "args": ["rowindow", "9"], "windows": [{"id": 9, "memory": "rom", "access": "r"}]},
    {"name": "romemref", "binary": "sim/socsim_testapp", "autostart": false,
     "args": ["romemref", "test.ro"]},
    {"name": "hog", "uuid": "4a090000-0000-0000-0000-000000000001", "binary": "sim/socsim_testapp", "autostart": false, "args": ["hog", "test.sink"],
     "max_queued_bytes": 16384, "max_memref_bytes": 4194304},
    {"name": "echo", "binary": "sim/socsim_testapp", "autostart": false, "args": ["echo", "test.echo"]},
    {"name": "stall", "binary": "sim/socsim_testapp", "autostart": false, "args": ["stall"]},
    {"name": "irq-owner", "binary": "sim/socsim_testapp", "cpu": "zel", "autostart": false,
     "args": ["irq", "test_irq"], "irqs": ["test_irq"]},
    {"name": "irq-thief", "binary": "sim/socsim_testapp", "cpu": "zel", "autostart": false,
     "args": ["irq", "test_irq"]}]
})";

// The clock runs fast: the hostile apps' short deadlines pass at once, so
// the test's own waits are infinite.
std::unique_ptr<Sim> start() { return Sim::start({.profile_json = kProfile, .clock_scale = 1000}); }

// Waits for the app to end before reading its log, so the log holds the app's last lines. The
// checks are EXPECTs: after a bad exit the log is still returned and the caller's own checks run
// too.
std::string run(Sim& sim, const std::string& app) {
  sim.start_app(app);
  auto st = sim.wait_exit(app, 20000);
  EXPECT_EQ(st.state, "exited") << app;
  EXPECT_EQ(st.code, 0) << app << ": " << sim.log(app);
  return sim.log(app);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string recv_str(handle_t h) { return socsim_test::wait_str(h, INFINITE_TIME); }

// The echo app still answers.
void expect_echo_serves(Sim& sim) {
  // Attaching also makes this client the one the following keslin calls act for, so a caller that
  // goes on as another client must select it again.
  auto c = sim.attach_normal_world();
  handle_t ch = static_cast<handle_t>(keslin_connect("test.echo", IPC_CONNECT_WAIT_FOR_PORT));
  // A failed ASSERT leaves only this helper; the calling test goes on, marked as failed.
  ASSERT_GE(ch, 1);
  ASSERT_EQ(send_str(ch, "still here"), 10);
  EXPECT_EQ(recv_str(ch), "still here");
}

TEST(Isolation, ControlSocketRefusesAppsAndEveryProcessTheyStart) {
  auto sim = start();
  std::string log = run(*sim, "escape");
  for (const char* who : {"self", "child", "orphan"})
    EXPECT_TRUE(has(log, std::string(who) + ": refused")) << log;
}

TEST(Isolation, ReadOnlyWindowsAndMemoryReferencesStayReadOnly) {
  auto sim = start();
  // Both hostile modes log their three attempts in this form, so one string built from the error
  // code serves the window and the memory reference; only the first byte after it differs.
  std::string denied = "mmap_rw=" + std::to_string(ERR_ACCESS_DENIED) + " mprotect=-1 writable=0";
  std::string log = run(*sim, "rowindow");
  EXPECT_TRUE(has(log, denied + " first=0x5a")) << log;
  {
    // Attaching under the app's name gives this client the app's window table, so id 9 maps here
    // too and shows the rom after the app's attempts.
    auto viewer = sim->attach(Cpu::kZel, make_uuid(1), "rowindow");
    void* p = nullptr;
    ASSERT_EQ(keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, 9), 0);
    EXPECT_EQ(static_cast<volatile uint8_t*>(p)[0], 0x5a);
  }
  // A read-only reference to a page of ours, handed to a hostile app.
  sim->start_app("romemref");
  auto c = sim->attach_normal_world();
  auto* page = static_cast<char*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  page[0] = 'S';
  handle_t mem = static_cast<handle_t>(keslin_memref_create(page, 4096, KESLIN_MEMREF_FLAG_READ));
  ASSERT_GE(mem, 1);
  handle_t ch = static_cast<handle_t>(keslin_connect("test.ro", IPC_CONNECT_WAIT_FOR_PORT));
  ASSERT_GE(ch, 1);
  // Sends the one byte "m" with the handle beside it; the result counts data bytes only, hence 1.
  ASSERT_EQ(send_str(ch, "m", &mem), 1);
  EXPECT_EQ(recv_str(ch), denied + " first=S");
  EXPECT_EQ(page[0], 'S');
  page[0] = 'T';  // still ours to write
  EXPECT_EQ(page[0], 'T');
  // Pages shared read-only stay so: no writable reference to them.
  EXPECT_LT(keslin_memref_create(page, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE), 0);
}

TEST(Isolation, ClientThatReadsNoRepliesIsEndedAndTheSocGoesOn) {
  auto sim = start();
  sim->start_app("echo");
  std::string log = run(*sim, "stall");
  EXPECT_TRUE(has(log, "stall: ended after")) << log;
  EXPECT_TRUE(has(sim->log("socsim"), "stall takes no replies; connection ended"));
  expect_echo_serves(*sim);
}

TEST(Isolation, LimitsStopOneAppAndLeaveAnotherServing) {
  auto sim = start();
  sim->start_app("echo");
  auto sink = sim->attach(Cpu::kMain, make_uuid(2));
  // The sink takes nothing from this port. Its queue length of 64 is well above the 4 sends that
  // succeed, so the fifth is stopped by the app's own byte limit and not by a full queue, which
  // would give a different error.
  ASSERT_GE(keslin_port_create("test.sink", 64, 8192, IPC_PORT_ALLOW_SECURE_CONNECT), 1);
  // Read before hog starts and again after run has seen it exit, so equal counts mean that
  // everything hog created was released.
  long base = sim->stats()["mem_objects"].get<long>();
  std::string log = run(*sim, "hog");
  std::string no_memory = std::to_string(ERR_NO_MEMORY);
  EXPECT_TRUE(has(log, "memref: 4 then " + no_memory)) << log;
  EXPECT_TRUE(has(log, "send: 4 then " + no_memory)) << log;
  EXPECT_EQ(sim->stats()["mem_objects"].get<long>(), base);  // freed with the connection
  expect_echo_serves(*sim);
}

TEST(Isolation, InterruptsBelongToTheAppsTheProfileGivesThem) {
  auto sim = start();
  EXPECT_TRUE(has(run(*sim, "irq-owner"), "irq=1"));
  EXPECT_TRUE(has(run(*sim, "irq-thief"), "irq=" + std::to_string(ERR_ACCESS_DENIED)));
  // The same rule for attached clients: without an app name the client owns no interrupt, and
  // under the name irq-owner it gets that app's.
  auto stranger = sim->attach(Cpu::kZel, make_uuid(3));
  EXPECT_EQ(keslin_connect("test_irq", 0), ERR_ACCESS_DENIED);
  auto owner = sim->attach(Cpu::kZel, make_uuid(4), "irq-owner");
  EXPECT_GE(keslin_connect("test_irq", 0), 1);
}

}  // namespace
