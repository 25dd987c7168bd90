// Unit tests of the IPC client routines, handle sets and the event loop over
// the in-process keslin stand-in.

#include "kipc/kipc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_keslin.h"
#include "kipc/uirq.h"

// Handle sets live as long as the app; the tests leave them behind.
extern "C" const char *__lsan_default_suppressions() { return "leak:kipc_hset_init\n"; }

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n) {
  Bytes b(n);
  // Counting from 1 keeps short patterns free of zeros, so a byte that was never copied stands out
  // in a cleared buffer.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

class KipcTest : public testing::Test {
 protected:
  void SetUp() override { kfake::reset(); }
  // The fake keeps queues and sent messages by handle, so the tests can use a fixed number without
  // connecting first.
  static constexpr handle_t kChan = 5;
};

TEST_F(KipcTest, Recv1AcceptsOnlyLengthsWithinBounds) {
  struct Case {
    size_t len;
    // The minimum is 4 and the buffer holds 8, so 4 and 8 are the edges that pass and 3 and 9
    // their refused neighbours.
    int want;
  } cases[] = {{3, ERR_BAD_LEN}, {4, 4}, {6, 6}, {8, 8}, {9, ERR_BAD_LEN}, {0, ERR_BAD_LEN}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    // The call counts below are meant per case.
    kfake::reset();
    kfake::queue_msg(kChan, pattern(c.len));
    uint8_t buf[8] = {};
    EXPECT_EQ(kipc_recv1(kChan, 4, buf, sizeof(buf)), c.want);
    // Read or refused, the message is released.
    EXPECT_TRUE(kfake::state().queues[kChan].empty());
    EXPECT_EQ(kfake::count_calls("put_msg"), 1);
    if (c.want > 0) {
      EXPECT_EQ(Bytes(buf, buf + c.len), pattern(c.len));
    } else {
      // A bad length has to be refused before anything is copied into the buffer.
      EXPECT_EQ(kfake::count_calls("read_msg"), 0);
    }
  }
}

TEST_F(KipcTest, RecvWithoutMessageReturnsKernelCodeAndReleasesNothing) {
  uint8_t buf[8];
  EXPECT_EQ(kipc_recv1(kChan, 0, buf, sizeof(buf)), ERR_NO_MSG);
  kfake::script("get_msg", ERR_BAD_HANDLE);
  EXPECT_EQ(kipc_recv2(kChan, 0, buf, 4, buf + 4, 4), ERR_BAD_HANDLE);
  // No message was obtained in either call, so there is none to give back.
  EXPECT_EQ(kfake::count_calls("put_msg"), 0);
}

TEST_F(KipcTest, RecvReleasesMessageWhenReadFails) {
  kfake::queue_msg(kChan, pattern(4));
  kfake::script("read_msg", ERR_FAULT);
  uint8_t buf[8];
  EXPECT_EQ(kipc_recv1(kChan, 0, buf, sizeof(buf)), ERR_FAULT);
  // A message left in the queue after a failed read would be delivered again by the next receive.
  EXPECT_TRUE(kfake::state().queues[kChan].empty());
}

TEST_F(KipcTest, Recv2FillsHeaderFirstThenPayload) {
  struct Case {
    size_t len;
    int want;
    // How many bytes belong in the 4-byte header: a message of 10 splits into 4 and 6, while one
    // of 3 stays in the header entirely. With 8 bytes of payload space, 13 is one too many.
    size_t in_hdr;
  } cases[] = {{10, 10, 4}, {12, 12, 4}, {3, 3, 3}, {13, ERR_BAD_LEN, 0}, {1, ERR_BAD_LEN, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    kfake::reset();
    Bytes msg = pattern(c.len);
    kfake::queue_msg(kChan, msg);
    uint8_t hdr[4] = {}, payload[8] = {};
    EXPECT_EQ(kipc_recv2(kChan, 2, hdr, sizeof(hdr), payload, sizeof(payload)), c.want);
    EXPECT_TRUE(kfake::state().queues[kChan].empty());
    if (c.want < 0) continue;
    EXPECT_EQ(Bytes(hdr, hdr + c.in_hdr), Bytes(msg.begin(), msg.begin() + c.in_hdr));
    EXPECT_EQ(Bytes(payload, payload + (c.len - c.in_hdr)), Bytes(msg.begin() + c.in_hdr, msg.end()));
  }
}

TEST_F(KipcTest, Recv2BoundDoesNotWrap) {
  // Two buffer lengths whose 32-bit sum would wrap to 3 must not refuse a
  // 4-byte message.
  kfake::queue_msg(kChan, pattern(4));
  uint8_t hdr[4];
  // The payload pointer may be null here because all 4 bytes fit into the header and none is left
  // for it.
  EXPECT_EQ(kipc_recv2(kChan, 0, hdr, 4, nullptr, UINT32_MAX), 4);
}

TEST_F(KipcTest, SendJoinsBuffersIntoOneMessage) {
  const Bytes a = pattern(3), b = {9, 8, 7, 6};
  EXPECT_EQ(kipc_send1(kChan, a.data(), 3), 3);
  // The result is the sum of both parts, 3 and 4, although a single message goes out.
  EXPECT_EQ(kipc_send2(kChan, a.data(), 3, b.data(), 4), 7);
  auto &sent = kfake::state().sent[kChan];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], a);
  EXPECT_EQ(sent[1], (Bytes{1, 2, 3, 9, 8, 7, 6}));
  for (auto &c : kfake::calls_of("send_msg")) EXPECT_EQ(c.args[2], 0) << "no handles";
  kfake::script("send_msg", ERR_NOT_ENOUGH_BUFFER);
  EXPECT_EQ(kipc_send1(kChan, a.data(), 3), ERR_NOT_ENOUGH_BUFFER);
}

TEST_F(KipcTest, ConnectWaitsForPortAndStoresHandle) {
  handle_t h = INVALID_IPC_HANDLE;
  ASSERT_EQ(kipc_connect(&h, "com.ostrell.zel.x"), 0);
  EXPECT_GE(h, 1);
  auto c = kfake::calls_of("connect");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "com.ostrell.zel.x");
  EXPECT_EQ(c[0].args[0], (long)IPC_CONNECT_WAIT_FOR_PORT);

  // The value is arbitrary and shows that a failed connect leaves the caller's handle as it was.
  handle_t kept = 77;
  kfake::script("connect", ERR_NOT_FOUND);
  EXPECT_EQ(kipc_connect(&kept, "p"), ERR_NOT_FOUND);
  EXPECT_EQ(kept, 77);
}

TEST_F(KipcTest, ConnectWithoutTargetAborts) {
  EXPECT_EXIT(kipc_connect(nullptr, "p"), testing::ExitedWithCode(127),
              "Assert fail: handle_p \\(kipc: kipc_connect: [0-9]+\\)");
}

void noop_proc(const uevent *, void *) {}

TEST_F(KipcTest, InvalidHandleSetMakesNoKernelCall) {
  kipc_event_handler h = {noop_proc, nullptr};
  // Both kinds of bad pointer are tried, since an error pointer is not null and needs a check of
  // its own.
  kipc_hset *bad[] = {nullptr, static_cast<kipc_hset *>(ERR_PTR(ERR_NO_MEMORY)),
                      static_cast<kipc_hset *>(ERR_PTR(-1))};
  for (kipc_hset *hs : bad) {
    SCOPED_TRACE(reinterpret_cast<intptr_t>(hs));
    EXPECT_EQ(kipc_hset_add_entry(hs, 3, ~0u, &h), ERR_INVALID_ARGS);
    EXPECT_EQ(kipc_hset_mod_entry(hs, 3, ~0u, &h), ERR_INVALID_ARGS);
    EXPECT_EQ(kipc_hset_remove_entry(hs, 3), ERR_INVALID_ARGS);
    EXPECT_EQ(kipc_run_event_loop(hs), ERR_INVALID_ARGS);
  }
  kipc_hset *hs = kipc_hset_init();
  ASSERT_FALSE(IS_ERR(hs));
  // Creating the valid set made kernel calls that must not count below.
  kfake::state().calls.clear();
  // A null handler is refused with a code, while a handler without a function aborts, as the next
  // test shows.
  EXPECT_EQ(kipc_hset_add_entry(hs, 3, ~0u, nullptr), ERR_INVALID_ARGS);
  EXPECT_EQ(kipc_hset_mod_entry(hs, 3, ~0u, nullptr), ERR_INVALID_ARGS);
  EXPECT_TRUE(kfake::state().calls.empty());
}

TEST_F(KipcTest, HandlerWithoutProcAborts) {
  kipc_hset *hs = kipc_hset_init();
  kipc_event_handler h = {nullptr, nullptr};
  EXPECT_EXIT(kipc_hset_add_entry(hs, 3, ~0u, &h), testing::ExitedWithCode(127),
              "Assert fail: evt_handler->proc \\(kipc: kipc_hset_add_entry: [0-9]+\\)");
  EXPECT_EXIT(kipc_hset_mod_entry(hs, 3, ~0u, &h), testing::ExitedWithCode(127),
              "Assert fail: evt_handler->proc \\(kipc: kipc_hset_mod_entry: [0-9]+\\)");
}

TEST_F(KipcTest, HandleSetEntriesReachTheKernel) {
  kipc_hset *hs = kipc_hset_init();
  ASSERT_FALSE(IS_ERR(hs));
  ASSERT_GE(hs->handle, 1);
  // Two handlers, so that a change of the cookie can be seen.
  kipc_event_handler h1 = {noop_proc, nullptr}, h2 = {noop_proc, nullptr};
  ASSERT_EQ(kipc_hset_add_entry(hs, 3, ~0u, &h1), 0);
  EXPECT_EQ(kipc_hset_add_entry(hs, 3, ~0u, &h1), ERR_ALREADY_EXISTS);
  // The change replaces the mask and the cookie together; a mask of 0 keeps the entry in the set.
  ASSERT_EQ(kipc_hset_mod_entry(hs, 3, 0, &h2), 0);
  const kfake::HsetEntry *e = kfake::hset_entry(hs->handle, 3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mask, 0u);
  EXPECT_EQ(e->cookie, &h2);
  ASSERT_EQ(kipc_hset_remove_entry(hs, 3), 0);
  EXPECT_EQ(kfake::hset_entry(hs->handle, 3), nullptr);
  EXPECT_EQ(kipc_hset_remove_entry(hs, 3), ERR_NOT_FOUND);
}

TEST_F(KipcTest, HsetInitReturnsKernelRefusalAsErrorPointer) {
  kfake::script("hset_create", ERR_NO_RESOURCES);
  kipc_hset *hs = kipc_hset_init();
  // A failure comes back as an error pointer, so callers have to test with IS_ERR and not against
  // null.
  ASSERT_TRUE(IS_ERR(hs));
  EXPECT_EQ(PTR_ERR(hs), ERR_NO_RESOURCES);
}

struct Seen {
  std::vector<std::pair<handle_t, uint32_t>> events;
  std::vector<void *> privs;
};

void record_proc(const uevent *ev, void *priv) {
  // Each handler is registered with its own Seen as priv, so an event passed to the wrong handler
  // would land in the wrong record.
  auto *seen = static_cast<Seen *>(priv);
  seen->events.emplace_back(ev->handle, ev->event);
  seen->privs.push_back(priv);
}

TEST_F(KipcTest, EventLoopDispatchesUntilWaitFails) {
  kipc_hset *hs = kipc_hset_init();
  Seen a, b;
  kipc_event_handler ha = {record_proc, &a}, hb = {record_proc, &b};
  ASSERT_EQ(kipc_hset_add_entry(hs, 3, ~0u, &ha), 0);
  ASSERT_EQ(kipc_hset_add_entry(hs, 4, ~0u, &hb), 0);
  kfake::queue_event(3, IPC_HANDLE_POLL_MSG);
  kfake::queue_event(4, IPC_HANDLE_POLL_READY);
  kfake::queue_event(3, IPC_HANDLE_POLL_HUP);
  // Once the three events are used up, the wait returns this code and ends the loop.
  kfake::state().wait_end = ERR_BAD_HANDLE;

  EXPECT_EQ(kipc_run_event_loop(hs), ERR_BAD_HANDLE);
  EXPECT_EQ(a.events, (std::vector<std::pair<handle_t, uint32_t>>{{3, IPC_HANDLE_POLL_MSG}, {3, IPC_HANDLE_POLL_HUP}}));
  EXPECT_EQ(b.events, (std::vector<std::pair<handle_t, uint32_t>>{{4, IPC_HANDLE_POLL_READY}}));
  EXPECT_EQ(a.privs[0], &a);
  auto waits = kfake::calls_of("wait");
  // Three waits deliver an event and the fourth one fails.
  ASSERT_EQ(waits.size(), 4u);
  for (auto &w : waits) {
    EXPECT_EQ(w.args[0], hs->handle);
    // The log holds the timeout as a long, so it is cut back to 32 bits before the comparison.
    EXPECT_EQ(static_cast<uint32_t>(w.args[1]), INFINITE_TIME);
  }
}

TEST_F(KipcTest, ErrorEventsAbort) {
  struct Case {
    const char *kind;  // "port" or "chan"
    void (*check)(const uevent *);
    handle_t handle;
    // A port accepts 0x1 alone, and a single foreign bit is enough to abort, as in 0x9, which is
    // 0x1 with 0x8. For a channel the two bits of 0xc are both allowed, while 0x1 is not.
    std::vector<uint32_t> pass, abort;
  } cases[] = {
      {"port", kipc_handle_port_errors, 7, {0x0u, 0x1u}, {0x2u, 0x4u, 0x8u, 0x9u, 0x10u}},
      {"chan", kipc_handle_chan_errors, 9, {0x0u, 0x4u, 0x8u, 0xcu, 0x10u}, {0x1u, 0x2u, 0x9u}},
  };
  for (const Case &c : cases) {
    for (uint32_t bits : c.pass) {
      uevent ev = {c.handle, bits, nullptr};
      // Runs in the test process itself, so an unexpected abort would end the whole run.
      c.check(&ev);
    }
    for (uint32_t bits : c.abort) {
      SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(bits));
      uevent ev = {c.handle, bits, nullptr};
      char re[96];
      snprintf(re, sizeof(re), "^libkipc: [0-9]+: error event \\(0x%x\\) for %s \\(%d\\)\n", bits, c.kind,
               c.handle);
      // Each aborting value gets its own child process, and the pattern checks that the bits, the
      // kind and the handle are all reported.
      EXPECT_EXIT(c.check(&ev), testing::ExitedWithCode(127), re);
    }
  }
}

TEST_F(KipcTest, UserInterruptOpenAndAck) {
  handle_t h = uirq_open("dma_irq", 0);
  ASSERT_GE(h, 1);
  auto c = kfake::calls_of("connect");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "dma_irq");
  // The flags are passed on as given, so unlike kipc_connect this does not ask to wait for the
  // port.
  EXPECT_EQ(c[0].args[0], 0);

  // The result is the number of bytes written, the size of one 32-bit word.
  EXPECT_EQ(uirq_ack(h), 4);
  auto &w = kfake::state().written[h];
  ASSERT_EQ(w.size(), 1u);
  uint32_t one = 1;
  // The expected bytes are taken from a real integer, so the comparison holds for either byte
  // order.
  EXPECT_EQ(w[0], Bytes(reinterpret_cast<uint8_t *>(&one), reinterpret_cast<uint8_t *>(&one) + 4));

  kfake::script("connect", ERR_NOT_FOUND);
  EXPECT_EQ(uirq_open("nope", 0), ERR_NOT_FOUND);
}

}  // namespace
