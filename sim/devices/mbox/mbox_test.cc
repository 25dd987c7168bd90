// The mailbox model with the power-management controller behind it, driven by
// the mailbox client library: power requests reach the controller's
// domains, its refusal comes back in word 2, a late answer is waited for,
// the reply interrupt fires, and a doorbell while a request is outstanding
// is a guest error.

#include <gtest/gtest.h>

#include "clients/mbox.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "socsim/client.h"

using socsim::Cpu;
using socsim::client::Sim;

namespace {

const char kProfile[] = R"({
  "devices": [{"name": "apm", "model": "apm", "cpu": "zel"},
              {"name": "apm_mbox", "model": "mbox", "cpu": "zel", "peer": "apm"},
              {"name": "irq_mbox", "model": "mbox", "cpu": "zel", "peer": "apm",
               "irq": "apm_mbox_irq"}],
  "apps": [{"name": "mbox-user", "binary": "none", "cpu": "zel", "autostart": false,
            "uuid": "6d626f78-7573-6572-0000-000000000001",
            "windows": [{"id": 203, "device": "apm_mbox"}, {"id": 204, "device": "irq_mbox"}]}]
})";

class MboxModel : public ::testing::Test {
 protected:
  void start(double scale) {
    sim_ = Sim::start({.profile_json = kProfile, .autostart = false, .clock_scale = scale});
    client_ = sim_->attach(Cpu::kZel, socsim::client::make_uuid(0x52), "mbox-user");
    client_->use();
  }
  // One power request; returns reply word 2.
  uint32_t power(mbox_dev* dev, uint32_t cmd, uint32_t opp) {
    uint32_t in[4] = {cmd, opp, 0, 0}, out[4] = {};
    EXPECT_EQ(mbox_send_raw_cmd(dev, in, 4, out, 4), 0);
    return out[2];
  }
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> client_;
};

TEST_F(MboxModel, PowerRequestsSetTheDomains) {
  start(0);
  mbox_dev dev{};
  ASSERT_EQ(mbox_dev_init(&dev, 203, 4096, nullptr), 0);
  EXPECT_EQ(power(&dev, 0x08000009, 3), 0u);
  EXPECT_EQ(power(&dev, 0x08000013, 178000), 0u);
  std::string st = sim_->device_state("apm");
  EXPECT_NE(st.find("kru_opp=3 (on)"), std::string::npos) << st;
  EXPECT_NE(st.find("dsp_opp=178000 (on)"), std::string::npos) << st;
  EXPECT_EQ(power(&dev, 0x08000009, 0), 0u);
  EXPECT_NE(sim_->device_state("apm").find("kru_opp=0 (off)"), std::string::npos);
  EXPECT_NE(sim_->device_state("apm_mbox").find("int_mask=0x0000ffff"), std::string::npos);

  // An unknown request and a refusal leave the domains alone.
  EXPECT_EQ(power(&dev, 0x0800ffff, 1), 1u);
  sim_->set_fault("apm.refuse", "5");
  EXPECT_EQ(power(&dev, 0x08000009, 3), 5u);
  EXPECT_NE(sim_->device_state("apm").find("kru_opp=0 (off)"), std::string::npos);
}

TEST_F(MboxModel, LateAnswerIsWaitedForAndInterruptDriven) {
  start(1);  // the late answer comes in (virtual = real) time
  sim_->set_fault("apm.late_ns", "20000000");
  mbox_dev dev{}, irq_dev{};
  ASSERT_EQ(mbox_dev_init(&dev, 203, 4096, nullptr), 0);
  EXPECT_EQ(power(&dev, 0x08000009, 3), 0u);
  ASSERT_EQ(mbox_dev_init(&irq_dev, 204, 4096, "apm_mbox_irq"), 0);
  EXPECT_EQ(power(&irq_dev, 0x08000013, 178000), 0u);
  EXPECT_EQ(power(&irq_dev, 0x08000013, 0), 0u);
  EXPECT_NE(sim_->device_state("apm").find("served=3"), std::string::npos);
}

TEST_F(MboxModel, DoorbellWhileOutstandingIsAGuestError) {
  start(0);
  sim_->set_fault("apm.never", "1");
  void* p = nullptr;
  ASSERT_GE(keslin_mmap(&p, 4096,
                        KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                            KESLIN_MMAP_FLAG_PROT_WRITE,
                        203),
            0);
  volatile uint32_t* r = (volatile uint32_t*)p;
  mmio_write32(r + MBOX_REG_DOORBELL / 4, 1);
  EXPECT_EQ(mmio_read32(r + MBOX_REG_STATUS / 4) & 1, 0u);
  mmio_write32(r + MBOX_REG_DOORBELL / 4, 1);
  EXPECT_EQ(mmio_read32(r + MBOX_REG_STATUS / 4) & 1, 0u);
  EXPECT_EQ(sim_->stats()["guest_errors"].get<int>(), 1);
}

}  // namespace
