// The mailbox client over the recording register bus: the handshake's
// register order, the reply words, polled and interrupt-driven waits, and a
// peer that never answers.

#include "clients/mbox.h"

#include <gtest/gtest.h>

#include "fake_bus.h"
#include "fake_keslin.h"
#include "kipc/err.h"
#include "kipc/ipc_types.h"

namespace {

constexpr uint32_t kWin = 203;

// A peer that answers a doorbell after `delay_reads` status reads by
// rewriting the data words.
struct Peer {
  uint32_t data[MBOX_DATA_WORDS] = {};
  uint32_t int_mask = 0, status = 0;
  int delay_reads = 2;
  int pending = -1;
  bool answers = true;
  uint32_t reply2 = 0;  // reply word 2

  void install() {
    fakebus::state().on_write = [this](uint32_t w, uint32_t off, uint32_t v) {
      if (w != kWin) return;
      if (off == MBOX_REG_INT_MASK) int_mask = v;
      if (off == MBOX_REG_DOORBELL && answers) pending = delay_reads;
      if (off == MBOX_REG_REPLY_ACK) status = 0;
      if (off >= MBOX_REG_DATA && off < MBOX_REG_DATA + 4 * MBOX_DATA_WORDS)
        data[(off - MBOX_REG_DATA) / 4] = v;
    };
    fakebus::state().read = [this](uint32_t w, uint32_t off) -> uint32_t {
      if (w != kWin) return 0;
      if (off == MBOX_REG_INT_MASK) return int_mask;
      if (off == MBOX_REG_STATUS) {
        if (pending > 0) pending--;
        else if (pending == 0) {
          pending = -1;
          data[2] = reply2;
          data[3] = data[0] ^ 0xffffffffu;
          status = MBOX_STATUS_REPLY_READY;
        }
        return status;
      }
      if (off >= MBOX_REG_DATA) return data[(off - MBOX_REG_DATA) / 4];
      return 0;
    };
  }
};

class MboxClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::reset();
    kfake::reset();
    peer.install();
  }
  Peer peer;
  mbox_dev dev{};
};

TEST_F(MboxClient, HandshakeOrderAndReplyWords) {
  ASSERT_EQ(mbox_dev_init(&dev, kWin, 4096, nullptr), 0);
  EXPECT_EQ(dev.uirq, 0);
  EXPECT_EQ(peer.int_mask, MBOX_INT_MASK_ALL);
  for (const auto &c : kfake::state().calls) EXPECT_NE(c.name, "connect");
  fakebus::state().writes.clear();

  peer.reply2 = 0x00010000;  // status bits above the low 16
  uint32_t in[4] = {0x08000009, 3, 0, 0}, out[4] = {};
  EXPECT_EQ(mbox_send_raw_cmd(&dev, in, 4, out, 4), 0);
  EXPECT_EQ(out[0], 0x08000009u);
  EXPECT_EQ(out[1], 3u);
  EXPECT_EQ(out[2], 0x00010000u);
  EXPECT_EQ(out[3], ~0x08000009u);

  using A = fakebus::Access;
  std::vector<A> want = {{kWin, 0x80, 0x08000009}, {kWin, 0x84, 3},
                         {kWin, 0x88, 0},          {kWin, 0x8c, 0},
                         {kWin, MBOX_REG_INT_MASK, 0xfffe}, {kWin, MBOX_REG_DOORBELL, 1},
                         {kWin, MBOX_REG_REPLY_ACK, 1},     {kWin, MBOX_REG_INT_MASK, 0xffff}};
  EXPECT_EQ(fakebus::writes_to(kWin), want);
}

TEST_F(MboxClient, PolledPeerThatNeverAnswersEndsTheApp) {
  ASSERT_EQ(mbox_dev_init(&dev, kWin, 4096, nullptr), 0);
  peer.answers = false;
  fakebus::state().clock_step_ns = 1000000;  // 1 ms per clock read
  uint32_t in[4] = {1, 0, 0, 0}, out[4];
  EXPECT_EXIT(mbox_send_raw_cmd(&dev, in, 4, out, 4), ::testing::ExitedWithCode(127),
              "no reply from the mailbox peer in 1000 ms");
}

TEST_F(MboxClient, InterruptDrivenWaitAcknowledgesTheInterrupt) {
  ASSERT_EQ(mbox_dev_init(&dev, kWin, 4096, "apm_mbox_irq"), 0);
  ASSERT_GT(dev.uirq, 0);
  peer.delay_reads = 0;
  kfake::state().events.push_back({dev.uirq, IPC_HANDLE_POLL_MSG});
  uint32_t in[4] = {7, 0, 0, 0}, out[4];
  EXPECT_EQ(mbox_send_raw_cmd(&dev, in, 4, out, 4), 0);
  EXPECT_EQ(out[3], ~7u);
  ASSERT_EQ(kfake::state().written[dev.uirq].size(), 1u);
  EXPECT_EQ(kfake::state().written[dev.uirq][0], (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(MboxClient, InterruptWithoutReadyBitEndsTheApp) {
  ASSERT_EQ(mbox_dev_init(&dev, kWin, 4096, "apm_mbox_irq"), 0);
  peer.answers = false;
  kfake::state().events.push_back({dev.uirq, IPC_HANDLE_POLL_MSG});
  EXPECT_EXIT(send_req(&dev), ::testing::ExitedWithCode(127), "client_is_reply_ready\\(dev\\)");
}

TEST_F(MboxClient, InitFailures) {
  kfake::state().script["connect"].push_back(ERR_NOT_FOUND);
  EXPECT_EQ(mbox_dev_init(&dev, kWin, 4096, "missing_irq"), ERR_NOT_FOUND);
}

}  // namespace
