// The KDN control-register routine over a recording register bus: the
// order of its writes, and waits that end only when the status shows the
// command just written.

#include "kdn_ctrl.h"

#include <gtest/gtest.h>

#include "fake_bus.h"
#include "kdn_dev.h"

namespace {

using fakebus::Access;
constexpr uint32_t kWin = 300;

// A block that completes each command after two status reads; the
// configuration register reads `cfg`.
void fake_block(uint32_t cfg) {
  fakebus::reset();
  kdn_io_base = fakebus::base_of(kWin);
  static uint32_t cmd, reads;
  cmd = 0;
  reads = 0;
  fakebus::state().on_write = [](uint32_t, uint32_t off, uint32_t v) {
    if (off == KDN_CTRL_CMD) {
      cmd = v;
      reads = 0;
    }
  };
  fakebus::state().read = [cfg](uint32_t, uint32_t off) -> uint32_t {
    if (off == KDN_CTRL_CFG) return cfg;
    if (off != KDN_CTRL_STATUS || cmd == 0) return 0;
    return ++reads > 2 ? cmd : 0;
  };
}

TEST(KdnCtrl, WritesTheCommandsInOrder) {
  struct {
    uint32_t cfg_reg, cfg;
    uint16_t mask;
    std::vector<Access> want;
    size_t status_reads;
  } cases[] = {
      {0x7, 0x3, 0, {{kWin, 0x4, 0x3}, {kWin, 0x0, 0x10000}, {kWin, 0x0, 0}}, 3},
      {0x7, 0x3, 0xffff,
       {{kWin, 0x4, 0x6}, {kWin, 0x0, 0x10000}, {kWin, 0x0, 0}, {kWin, 0x0, 0xffff}, {kWin, 0x0, 0},
        {kWin, 0x4, 0x3}, {kWin, 0x0, 0x10000}, {kWin, 0x0, 0}},
       9},
      {0x2, 0x7, 0x0088,
       {{kWin, 0x4, 0x2}, {kWin, 0x0, 0x10000}, {kWin, 0x0, 0}, {kWin, 0x0, 0x88}, {kWin, 0x0, 0},
        {kWin, 0x4, 0x7}, {kWin, 0x0, 0x10000}, {kWin, 0x0, 0}},
       9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mask);
    fake_block(c.cfg_reg);
    EXPECT_EQ(kdn_dev_set_slots(c.cfg, c.mask), 0);
    EXPECT_EQ(fakebus::writes_to(kWin), c.want);
    size_t status_reads = 0;
    for (const Access &a : fakebus::state().reads) status_reads += a.offset == KDN_CTRL_STATUS;
    EXPECT_EQ(status_reads, c.status_reads);
  }
}

}  // namespace
