// The KDN block model through the bus: this test attaches with the block's
// whole window and drives the staging and control registers itself; the
// committed slots are read back from the model's state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/uirq.h"
#include "fingerprint.h"
#include "socsim/client.h"

using socsim::Cpu;
using socsim::client::Sim;

namespace {

const char kProfile[] = R"({
  "devices": [{"name": "kdn", "model": "kdn", "cpu": "zel", "size": "0x9000"}],
  "apps": [{"name": "kdn-user", "binary": "none", "cpu": "zel", "autostart": false,
            "uuid": "6b646e74-6573-7400-0000-000000000001",
            "windows": [{"id": 300, "device": "kdn"},
                        {"id": 301, "device": "kdn", "size": 4096}]}]
})";

constexpr uint32_t kCmd = 0x0, kCfg = 0x4, kStatus = 0x8;

using socsim::kdn::fingerprint;

class KdnModel : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = Sim::start({.profile_json = kProfile, .autostart = false});
    client_ = sim_->attach(Cpu::kZel, socsim::client::make_uuid(0x52), "kdn-user");
    client_->use();
    ASSERT_GE(map(300, 0x9000, &base_), 0);
  }
  static long map(handle_t id, size_t size, uintptr_t* base) {
    void* p = nullptr;
    long rc = keslin_mmap(&p, size,
                          KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                              KESLIN_MMAP_FLAG_PROT_WRITE,
                          id);
    *base = (uintptr_t)p;
    return rc;
  }
  uint32_t rd(uint32_t off) { return mmio_read32((volatile uint32_t*)(base_ + off)); }
  void wr(uint32_t off, uint32_t v) { mmio_write32((volatile uint32_t*)(base_ + off), v); }

  // Stages a key the way the slot driver does: each half reversed.
  void stage(uint32_t slot, uint32_t cfg, const std::vector<uint8_t>& key) {
    uint32_t s = 0x8000 + 0x100 * slot;
    wr(s + 0x40, cfg);
    for (uint32_t half = 0; half < 2; half++)
      for (uint32_t m = 0; m < 8; m++) {
        const uint8_t* b = key.data() + 32 * half + 4 * (7 - m);
        wr(s + 32 * half + 4 * m,
           (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]);
      }
  }
  // Runs a command to completion; false when the status never showed it.
  bool run(uint32_t cmd, int max_reads = 10) {
    wr(kCmd, cmd);
    int i = 0;
    while (rd(kStatus) != cmd)
      if (++i >= max_reads) return false;
    wr(kCmd, 0);
    return rd(kStatus) == 0;
  }
  std::string state() { return sim_->device_state("kdn"); }
  uint64_t guest_errors() { return sim_->stats()["guest_errors"].get<uint64_t>(); }

  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> client_;
  uintptr_t base_ = 0;
};

TEST_F(KdnModel, CommitsStagedSlotsWhileUnlocked) {
  std::vector<uint8_t> key(64), other(64, 0xa5);
  for (int i = 0; i < 64; i++) key[i] = (uint8_t)i;
  stage(2, 0x5, key);
  stage(9, 0x1, other);
  EXPECT_NE(state().find("staged=0x0204\n"), std::string::npos) << state();
  EXPECT_EQ(rd(0x8200), 0u);  // key words cannot be read back

  wr(kCfg, 0x6);
  EXPECT_EQ(rd(kStatus), 0u);
  ASSERT_TRUE(run(0x10000));
  EXPECT_NE(state().find("applied_config=0x00000006\n"), std::string::npos);
  ASSERT_TRUE(run(0x0204));
  std::string st = state();
  EXPECT_NE(st.find("slot 2 cfg=0x00000005 key=" + fingerprint(key) + "\n"), std::string::npos)
      << st;
  EXPECT_NE(st.find("slot 9 cfg=0x00000001 key=" + fingerprint(other) + "\n"), std::string::npos);
  EXPECT_EQ(st.find("slot 3 "), std::string::npos);
  // Wiping the staging registers leaves the committed key in place.
  stage(2, 0, std::vector<uint8_t>(64, 0));
  st = state();
  EXPECT_NE(st.find("staged=0x0200\n"), std::string::npos) << st;
  EXPECT_NE(st.find("slot 2 cfg=0x00000005 key=" + fingerprint(key)), std::string::npos);
  // The write log keeps every write, control registers included.
  EXPECT_NE(st.find("W 0x0000=0x00000204\n"), std::string::npos);
  EXPECT_NE(st.find("W 0x0004=0x00000006\n"), std::string::npos);

  // An applied configuration with bit 0 set locks the slots.
  wr(kCfg, 0x7);
  ASSERT_TRUE(run(0x10000));
  uint64_t errors = guest_errors();
  stage(4, 0x1, key);
  EXPECT_TRUE(run(0x10));
  EXPECT_EQ(guest_errors(), errors + 1);
  EXPECT_EQ(state().find("slot 4 "), std::string::npos);
  // The status register is read-only.
  wr(kStatus, 1);
  EXPECT_EQ(guest_errors(), errors + 2);
}

TEST_F(KdnModel, StatusSwitchesDelayOrStopCompletion) {
  sim_->set_fault("kdn.status_reads", "3");
  wr(kCmd, 0x10000);
  for (int i = 0; i < 3; i++) EXPECT_EQ(rd(kStatus), 0u) << i;
  EXPECT_EQ(rd(kStatus), 0x10000u);
  wr(kCmd, 0);
  EXPECT_EQ(rd(kStatus), 0u);
  sim_->clear_fault("kdn.status_reads");

  sim_->set_fault("kdn.status_stuck", "1");
  wr(kCmd, 0x1);
  for (int i = 0; i < 50; i++) ASSERT_EQ(rd(kStatus), 0u);
  sim_->clear_fault("kdn.status_stuck");
  EXPECT_EQ(rd(kStatus), 0x1u);
}

TEST_F(KdnModel, SmallWindowReachesOnlyTheControlRegisters) {
  uintptr_t small = 0, big = 0;
  ASSERT_GE(map(301, 4096, &small), 0);
  EXPECT_LT(map(301, 8192, &big), 0);
  mmio_write32((volatile uint32_t*)(small + kCfg), 0x2);
  EXPECT_EQ(rd(kCfg), 0x2u);  // the same instance
  // The interrupt the block declares exists on the coprocessor.
  handle_t irq = uirq_open("kdn_irq", 0);
  EXPECT_GE(irq, 0);
}

}  // namespace
