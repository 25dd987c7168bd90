// The mailbox client over the recording register bus: the handshake's
// register order, the reply words, polled and interrupt-driven waits, and a
// peer that never answers.

#include "clients/mbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fake_keslin.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/ipc_types.h"

// The mailbox window and the OS clock as this test's peer sees them: every
// register access goes to the hooks below; the clock advances by a step on
// every reading.
namespace fakebus {
struct Access {
  uint32_t window, offset, value;
  bool operator==(const Access&) const = default;
};
struct State {
  std::vector<Access> writes;
  std::function<uint32_t(uint32_t, uint32_t)> read;
  std::function<void(uint32_t, uint32_t, uint32_t)> on_write;
  int64_t now_ns = 1000, clock_step_ns = 0;
};
State& state() {
  static State s;
  return s;
}
// Also puts the clock back to 1000 ns with a step of 0, so time stands still until a test sets a
// step.
void reset() { state() = State{}; }
std::vector<Access> writes_to(uint32_t) { return state().writes; }
// Only supplies addresses: the access functions subtract its start to get a byte offset and leave
// the words themselves untouched.
alignas(4096) uint32_t window_words[1024];
}  // namespace fakebus

extern "C" uint32_t mmio_read32(volatile uint32_t* addr) {
  auto& s = fakebus::state();
  return s.read ? s.read(203, (uint32_t)((uintptr_t)addr - (uintptr_t)fakebus::window_words)) : 0;
}
extern "C" void mmio_write32(volatile uint32_t* addr, uint32_t value) {
  auto& s = fakebus::state();
  uint32_t off = (uint32_t)((uintptr_t)addr - (uintptr_t)fakebus::window_words);
  // Logged before the hook runs, so the log keeps the order in which the client wrote.
  s.writes.push_back({203, off, value});
  if (s.on_write) s.on_write(203, off, value);
}
extern "C" long keslin_mmap(void** addr_out, size_t, uint32_t flags, handle_t handle) {
  if (!(flags & KESLIN_MMAP_FLAG_IO_HANDLE) || handle != 203) return ERR_NOT_SUPPORTED;
  *addr_out = fakebus::window_words;
  return 0;
}
extern "C" long keslin_gettime_ns(int64_t* t) {
  auto& s = fakebus::state();
  *t = s.now_ns;
  // The reading is handed out before the step is added: with a step of 1000000 the first call
  // gives 1000 and the second 1001000.
  s.now_ns += s.clock_step_ns;
  return 0;
}

namespace {

constexpr uint32_t kWin = 203;

// A peer that answers a doorbell after `delay_reads` status reads by
// rewriting the data words.
struct Peer {
  uint32_t data[MBOX_DATA_WORDS] = {};
  uint32_t int_mask = 0, status = 0;
  // Number of status reads that still show no reply. With 2, the third read after the doorbell
  // sets the ready bit.
  int delay_reads = 2;
  // -1 means no command is under way; 0 means the next status read delivers the reply.
  int pending = -1;
  bool answers = true;
  uint32_t reply2 = 0;  // reply word 2

  // The hooks hold a pointer to this Peer, so it must stay in place for as long as the bus may
  // call them.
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
          // The data words still hold the request when the reply is due, so words 0 and 1 come
          // back as sent. The complement in word 3 is what shows that the client read after the
          // peer had answered.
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
  // Without an interrupt name the device gets no interrupt channel, and the loop below checks that
  // no connection was tried.
  ASSERT_EQ(mbox_dev_init(&dev, kWin, 4096, nullptr), 0);
  EXPECT_EQ(dev.uirq, 0);
  EXPECT_EQ(peer.int_mask, MBOX_INT_MASK_ALL);
  for (const auto &c : kfake::state().calls) EXPECT_NE(c.name, "connect");
  // Drops the writes made by the initialisation, so the log compared below holds only those of the
  // command.
  fakebus::state().writes.clear();

  peer.reply2 = 0x00010000;  // status bits above the low 16
  uint32_t in[4] = {0x08000009, 3, 0, 0}, out[4] = {};
  EXPECT_EQ(mbox_send_raw_cmd(&dev, in, 4, out, 4), 0);
  EXPECT_EQ(out[0], 0x08000009u);
  EXPECT_EQ(out[1], 3u);
  EXPECT_EQ(out[2], 0x00010000u);
  EXPECT_EQ(out[3], ~0x08000009u);

  using A = fakebus::Access;
  // Data goes in before the doorbell, bit 0 of the mask is cleared around the exchange (0xffff to
  // 0xfffe and back), and the acknowledgement follows once the reply has been taken.
  std::vector<A> want = {{kWin, 0x80, 0x08000009}, {kWin, 0x84, 3},
                         {kWin, 0x88, 0},          {kWin, 0x8c, 0},
                         {kWin, MBOX_REG_INT_MASK, 0xfffe}, {kWin, MBOX_REG_DOORBELL, 1},
                         {kWin, MBOX_REG_REPLY_ACK, 1},     {kWin, MBOX_REG_INT_MASK, 0xffff}};
  EXPECT_EQ(fakebus::writes_to(kWin), want);
}

TEST_F(MboxClient, PolledPeerThatNeverAnswersEndsTheApp) {
  ASSERT_EQ(mbox_dev_init(&dev, kWin, 4096, nullptr), 0);
  peer.answers = false;
  // The 1000 ms limit is reached after about a thousand clock readings, with no real waiting.
  fakebus::state().clock_step_ns = 1000000;  // 1 ms per clock read
  uint32_t in[4] = {1, 0, 0, 0}, out[4];
  EXPECT_EXIT(mbox_send_raw_cmd(&dev, in, 4, out, 4), ::testing::ExitedWithCode(127),
              "no reply from the mailbox peer in 1000 ms");
}

TEST_F(MboxClient, InterruptDrivenWaitAcknowledgesTheInterrupt) {
  ASSERT_EQ(mbox_dev_init(&dev, kWin, 4096, "apm_mbox_irq"), 0);
  ASSERT_GT(dev.uirq, 0);
  // The reply has to be there on the first status read, because an interrupt without the ready bit
  // ends the app.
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
