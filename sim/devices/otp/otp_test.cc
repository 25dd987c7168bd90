// The OTP controller model through the bus: command protocol and its
// boundaries, read ports, shadows, fuses that only gain bits and persist,
// fault switches, the two processors' interfaces and the access log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "socsim/client.h"

using socsim::Cpu;
using socsim::client::Sim;

namespace {

// Drives a simulated OTP block the way guest code would, with 32-bit reads and writes through a
// mapped window, and compares the results with fuse contents the test can work out itself. start()
// launches a simulator from the JSON that profile() builds, and a Bus attaches one client and maps
// the window for it. Most checks go through Bus::run(), which wraps a command in an open and a
// close and hands back the status. Fuse addresses count bits, while register and shadow offsets
// count bytes.
constexpr uint32_t kRdata0 = 0x108, kRdata1 = 0x10c, kCommand = 0x110, kReload = 0x114,
                   kAddress = 0x118, kStatus = 0x11c;

// The keys of `words` are bit addresses of 32-bit fuse words, so "0x20" is the second word. App
// names, processors and window ids must agree with those the Bus constructor uses.
nlohmann::json profile(nlohmann::json words = nlohmann::json::object()) {
  return {
      {"devices", {{{"name", "otp"}, {"model", "otp"}, {"cpu", "main"}, {"size", "0x10000"},
                    {"fuse_words", words}}}},
      {"apps",
       {{{"name", "main-user"}, {"cpu", "main"}, {"autostart", false},
         {"windows", {{{"id", 23}, {"device", "otp"}}}}},
        {{"name", "zel-user"}, {"cpu", "zel"}, {"autostart", false},
         {"windows", {{{"id", 201}, {"device", "otp"}}}}}}},
  };
}

// One processor's view of the controller.
class Bus {
 public:
  // A failed mapping is reported but does not stop the constructor, because gtest's ASSERT macros
  // cannot be used in one; base_ then has no valid window behind it.
  Bus(Sim& sim, Cpu cpu, uint8_t tag)
      : client_(sim.attach(cpu, socsim::client::make_uuid(tag), cpu == Cpu::kZel ? "zel-user" : "main-user")) {
    client_->use();
    void* va = nullptr;
    EXPECT_EQ(keslin_mmap(&va, 0x10000,
                          KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE,
                          cpu == Cpu::kZel ? 201 : 23),
              0);
    base_ = static_cast<volatile uint32_t*>(va);
  }
  uint32_t rd(uint32_t off) {
    // Each access selects its own client first, so two Bus objects can take turns within one test.
    client_->use();
    return mmio_read32(base_ + off / 4);
  }
  void wr(uint32_t off, uint32_t v) {
    client_->use();
    mmio_write32(base_ + off / 4, v);
  }
  // One command after opening; returns the status it ended with.
  uint32_t run(uint32_t cmd, uint32_t addr, uint32_t done_bit) {
    // Clears what an earlier command left, so the bits seen below belong to this run.
    wr(kStatus, 0x7ff);
    wr(kCommand, 1);
    EXPECT_TRUE(rd(kStatus) & 1);
    wr(kStatus, 1);
    wr(kAddress, addr);
    wr(kCommand, cmd);
    uint32_t st = 0;
    // Polls at most 8 times and stops on the wanted done bit or on any of bits 5 to 8 (0x1e0), the
    // failure bits. If neither shows up, the last status read is returned, which is how a stuck
    // done bit comes out as 0.
    for (int i = 0; i < 8 && !(st & (done_bit | 0x1e0)); i++) st = rd(kStatus);
    wr(kStatus, st);
    wr(kCommand, 8);
    EXPECT_TRUE(rd(kStatus) & 8);
    wr(kStatus, 8);
    return st;
  }
  uint32_t read_word(uint32_t addr) {
    // The data port is read after run() has closed the controller, so the word must survive the
    // close.
    EXPECT_EQ(run(2, addr, 2), 2u);
    return rd(kRdata1);
  }
  // Bit 31 has to accompany a program address; the rest names a single fuse. For 0x105 that is bit
  // 5 of the word at 0x100.
  uint32_t program(uint32_t addr) { return run(4, addr | 0x80000000u, 4); }

 private:
  std::unique_ptr<socsim::client::Client> client_;
  volatile uint32_t* base_ = nullptr;
};

std::unique_ptr<Sim> start(nlohmann::json p = profile(), std::filesystem::path state = {}) {
  return Sim::start({.profile_json = p.dump(), .autostart = false, .state_dir = state});
}

TEST(OtpModel, StatusIsWriteOneToClearAndDoneBitsWaitTheirReads) {
  auto sim = start();
  Bus bus(*sim, Cpu::kMain, 1);
  sim->set_value("otp.busy_reads", "3");
  bus.wr(kCommand, 1);
  EXPECT_EQ(bus.rd(kStatus), 0u);
  EXPECT_EQ(bus.rd(kStatus), 0u);
  EXPECT_EQ(bus.rd(kStatus), 1u);  // the third read shows it
  bus.wr(kStatus, 2);              // other bits leave it
  EXPECT_EQ(bus.rd(kStatus), 1u);
  bus.wr(kStatus, 1);
  EXPECT_EQ(bus.rd(kStatus), 0u);
  const uint64_t errors = sim->stats()["guest_errors"].get<uint64_t>();
  // Commands the controller cannot take are guest errors and never finish.
  bus.wr(kCommand, 8);
  sim->set_value("otp.busy_reads", "0");
  bus.wr(kAddress, 0x40);
  bus.wr(kCommand, 2);  // closed
  EXPECT_EQ(bus.rd(kStatus) & 2, 0u);
  bus.wr(kCommand, 1);
  bus.wr(kAddress, 0x41);
  bus.wr(kCommand, 2);  // unaligned
  bus.wr(kAddress, 0x40);
  bus.wr(kCommand, 4);  // program without bit 31
  bus.wr(kCommand, 3);  // no such command
  EXPECT_EQ(bus.rd(kStatus) & 6, 0u);
  bus.wr(0x7000, 1);  // shadows are read-only
  // The five are the read while closed, the unaligned read, the program without bit 31, command 3
  // and the shadow write. The close before them is not counted, since the controller was open
  // then.
  EXPECT_EQ(sim->stats()["guest_errors"].get<uint64_t>(), errors + 5);
}

TEST(OtpModel, ReadPortsPerBankAndShadowsFollowTheirRows) {
  auto sim = start(profile({{"0xc40", "0x263"}, {"0x800", "0x5"}}));
  Bus bus(*sim, Cpu::kMain, 1);
  EXPECT_EQ(bus.read_word(0xc40), 0x263u);
  EXPECT_EQ(bus.rd(kRdata0), 0u);  // bank 3: second port only
  EXPECT_EQ(bus.read_word(0x800), 0x5u);
  EXPECT_EQ(bus.rd(kRdata0), 0x5u);  // bank 2: both ports
  // `offset` is the shadow's byte offset in the window, `count` its length in words and `row` the
  // bit address of the first fuse word behind it.
  struct Shadow {
    uint32_t offset, count, row;
  } shadows[] = {{0x0004, 2, 0x0000}, {0x0100, 1, 0x2020}, {0x1000, 1, 0x2000}, {0x2000, 8, 0x2100},
                 {0x4000, 8, 0x2200}, {0x7000, 1, 0x3080}, {0x8000, 7, 0x2420}, {0xb008, 1, 0x2040},
                 {0xb028, 1, 0x2060}, {0xb02c, 1, 0x2080}, {0xe080, 32, 0x3800}, {0xf004, 1, 0x20a0},
                 {0xf008, 1, 0x0c40}, {0xf044, 1, 0x20c0}, {0xf048, 1, 0x0e40}};
  for (const Shadow& s : shadows) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << s.offset);
    // Visits just the first and last word of each shadow: a count of 8 gives i = 0 and 7, a count
    // of 2 gives 0 and 1.
    for (uint32_t i = 0; i < s.count; i += s.count > 2 ? s.count - 1 : 1) {
      // Varies the bit with the word, so a mix-up of words shows: i = 0 gives bit 3, i = 7 gives
      // 52 % 32 = 20.
      const uint32_t bit = (i * 7 + 3) % 32;
      // The row may already hold fuses. At 0xf008 the profile's 0x263 is there first, and bit 3
      // makes it 0x26b.
      const uint32_t before = bus.rd(s.offset + 4 * i);
      ASSERT_EQ(bus.program(s.row + 32 * i + bit), 4u);
      // Checked before read_word(), so the shadow has to follow the programming without a read
      // command or a reload.
      EXPECT_EQ(bus.rd(s.offset + 4 * i), before | 1u << bit);
      EXPECT_EQ(bus.read_word(s.row + 32 * i), before | 1u << bit);
    }
  }
}

TEST(OtpModel, FusesOnlyGainBitsAndOutliveTheSimulator) {
  // The process id keeps parallel runs apart, and the removal keeps leftover fuses from adding
  // bits to the expected words.
  const auto dir = std::filesystem::temp_directory_path() / ("otp-model-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  {
    auto sim = start(profile({{"0x100", "0x1"}}), dir);
    Bus bus(*sim, Cpu::kMain, 1);
    ASSERT_EQ(bus.program(0x105), 4u);
    ASSERT_EQ(bus.program(0x105), 4u);  // again: no change
    EXPECT_EQ(bus.read_word(0x100), 0x21u);
    sim->kill_hard();
  }
  {
    // Another image: the kept fuses are added to it.
    auto sim = start(profile({{"0x100", "0x100"}}), dir);
    Bus bus(*sim, Cpu::kMain, 1);
    // 0x21 kept from the first simulator, or-ed with the new image's 0x100.
    EXPECT_EQ(bus.read_word(0x100), 0x121u);
    sim->reboot();
    EXPECT_EQ(bus.read_word(0x100), 0x121u);
  }
  // Comes after the inner block, so the simulator using the directory is already destroyed.
  std::filesystem::remove_all(dir);
}

TEST(OtpModel, FaultSwitches) {
  auto sim = start();
  Bus bus(*sim, Cpu::kMain, 1);
  for (int bit = 5; bit <= 8; bit++) {
    SCOPED_TRACE(bit);
    sim->set_fault("otp.program_fail", std::to_string(bit));
    // The failure bit must come alone, without done bit 2: switch value 5 gives 0x20.
    EXPECT_EQ(bus.program(0x200 + bit), 1u << bit);
  }
  sim->clear_fault("otp.program_fail");
  // The four failed attempts aimed at bits 5 to 8 of this word and must have left them unblown.
  EXPECT_EQ(bus.read_word(0x200), 0u);
  sim->set_fault("otp.secure_fail", "1");
  EXPECT_EQ(bus.run(2, 0x200, 2), 0x80u);
  sim->clear_fault("otp.secure_fail");
  // The value is a mask: 2 holds back the read's done bit, while the open and close bits that
  // run() also checks still appear.
  sim->set_fault("otp.done_stuck", "2");
  EXPECT_EQ(bus.run(2, 0x200, 2), 0u);
  sim->clear_fault("otp.done_stuck");
  // The reload request: set while the given reads last, then cleared.
  sim->set_value("otp.reload_reads", "2");
  bus.wr(kReload, 1u << 13);
  EXPECT_EQ(bus.rd(kReload), 1u << 13);
  EXPECT_EQ(bus.rd(kReload), 1u << 13);
  EXPECT_EQ(bus.rd(kReload), 0u);
  sim->set_fault("otp.reload_stuck", "1");
  bus.wr(kReload, 1u << 13);
  for (int i = 0; i < 20; i++) ASSERT_EQ(bus.rd(kReload), 1u << 13);
}

TEST(OtpModel, EachProcessorHasItsOwnInterfaceOverOneFuseArray) {
  auto sim = start();
  Bus main(*sim, Cpu::kMain, 1), zel(*sim, Cpu::kZel, 2);
  main.wr(kCommand, 1);
  main.wr(kAddress, 0x2c0);
  EXPECT_EQ(zel.rd(kStatus), 0u);
  EXPECT_EQ(zel.rd(kAddress), 0u);
  // This goes through a full open, program and close on the second interface while the first stays
  // open, so shared registers would disturb the checks on main below.
  ASSERT_EQ(zel.program(0x2c4), 4u);
  EXPECT_EQ(main.rd(kAddress), 0x2c0u);
  EXPECT_EQ(main.rd(kStatus), 1u);  // its opening, untouched
  // Bit address 0x2c4 is bit 4 of the word at 0x2c0, hence 0x10. run() issues the open command
  // again although main is still open, and the model must accept that.
  EXPECT_EQ(main.read_word(0x2c0), 0x10u);
}

TEST(OtpModel, AccessLogKeepsKeyRowsSecret) {
  auto sim = start(profile({{"0x2d00", "0x5a5a1234"}}));
  Bus bus(*sim, Cpu::kMain, 1);
  sim->set_value("otp.access_log", "a");
  EXPECT_EQ(bus.read_word(0x2d00), 0x5a5a1234u);
  ASSERT_EQ(bus.program(0x2d21), 4u);
  // 0x2e00 lies just past the concealed rows, so its address must appear in full, whereas 0x2d21
  // may appear only as secret-program.
  ASSERT_EQ(bus.program(0x2e00), 4u);
  const std::string st = sim->device_state("otp");
  EXPECT_EQ(st.find("5a5a1234"), std::string::npos) << st;
  EXPECT_EQ(st.find("2d21"), std::string::npos) << st;
  EXPECT_NE(st.find("R main 0x010c=secret\n"), std::string::npos) << st;
  EXPECT_NE(st.find("W main 0x0118=secret-read\n"), std::string::npos) << st;
  EXPECT_NE(st.find("W main 0x0118=secret-program\n"), std::string::npos) << st;
  EXPECT_NE(st.find("W main 0x0118=0x80002e00\n"), std::string::npos) << st;
  EXPECT_NE(st.find("black_key=present"), std::string::npos) << st;
  sim->set_value("otp.access_log", "b");
  // Changing the value from a to b must start the log afresh, so the accesses above no longer
  // count.
  EXPECT_NE(sim->device_state("otp").find("access_log=0\n"), std::string::npos);
}

}  // namespace

namespace {

// The coprocessor's words: its shadow of fuse rows in window 201 and the
// identification words, seen only by the coprocessor.
TEST(OtpModel, CoprocessorShadowAndIdentification) {
  auto sim = start(profile({{"0x0", "0x11223344"}, {"0x20", "0x55667788"}}));
  sim->set_value("otp.product_id", "0x7325000");
  sim->set_value("otp.revision", "3");
  Bus zel(*sim, Cpu::kZel, 2);
  EXPECT_EQ(zel.rd(0x0), 0x7325000u);
  EXPECT_EQ(zel.rd(0x10), 3u << 20);
  EXPECT_EQ(zel.rd(0x4), 0x11223344u);  // the chip id, as the main processor reads it
  EXPECT_EQ(zel.rd(0x8), 0x55667788u);
  // Same layout as the table for the main processor. The 16 words at 0x1600 are also where the
  // sjtag model reads its debug key hash.
  struct Shadow {
    uint32_t offset, count, row;
  } shadows[] = {{0x1100, 8, 0x0c00}, {0x1120, 8, 0x0d00}, {0x1140, 8, 0x0e00},
                 {0x1160, 8, 0x0f00}, {0x1200, 1, 0x1480}, {0x1204, 4, 0x1400},
                 {0x1220, 4, 0x14e0}, {0x1250, 2, 0x1660}, {0x1258, 2, 0x16a0},
                 {0x1300, 8, 0x1800}, {0x1320, 8, 0x1900}, {0x1400, 8, 0x2c00},
                 {0x1420, 8, 0x2d00}, {0x1600, 16, 0x3c00}};
  for (const Shadow& s : shadows) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << s.offset);
    for (uint32_t i = 0; i < s.count; i += s.count > 2 ? s.count - 1 : 1) {
      // For the last of 16 words, i = 15 gives bit 76 % 32 = 12, so row 0x3c00 is programmed at
      // 0x3dec and seen at offset 0x163c.
      const uint32_t bit = (i * 5 + 1) % 32;
      const uint32_t before = zel.rd(s.offset + 4 * i);
      ASSERT_EQ(zel.program(s.row + 32 * i + bit), 4u);
      EXPECT_EQ(zel.rd(s.offset + 4 * i), before | 1u << bit);  // at once
    }
  }
  // The main processor reaching for them is a guest error and reads 0.
  Bus main(*sim, Cpu::kMain, 1);
  const uint64_t errors = sim->stats()["guest_errors"].get<uint64_t>();
  // The loop above has set bit 1 of this word for the coprocessor, so a 0 here means refusal and
  // not an empty row.
  EXPECT_EQ(main.rd(0x1204), 0u);
  EXPECT_EQ(main.rd(0x0), 0u);
  EXPECT_EQ(sim->stats()["guest_errors"].get<uint64_t>(), errors + 2);
}

TEST(OtpModel, AFuseThatWillNotBlow) {
  auto sim = start();
  Bus zel(*sim, Cpu::kZel, 2);
  sim->set_fault("otp.dead_fuse", "0x2c05");
  // The status alone cannot reveal a dead fuse; only reading the word back does. The neighbour
  // 0x2c06 must still blow, giving 0x40.
  EXPECT_EQ(zel.program(0x2c05), 4u);  // reports done
  EXPECT_EQ(zel.read_word(0x2c00), 0u);
  EXPECT_EQ(zel.program(0x2c06), 4u);
  EXPECT_EQ(zel.read_word(0x2c00), 1u << 6);
}

}  // namespace
