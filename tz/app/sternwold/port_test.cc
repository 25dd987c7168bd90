// sternwold through its four ports, running in the simulator: the
// system-state port as a secure app (raw and through the client library),
// the kidl ports as the normal world, each refused to the other identity.

#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>

#include "clients/system_state.h"
#include "test_soc.h"

using namespace sternwold_test;

namespace {

// A braced list of uint32_t rejects a negative constant as a narrowing conversion, so callers cast
// error codes first, as in (uint32_t)-8.
Bytes w32(std::initializer_list<uint32_t> ws) { return dolvane_test::words(ws); }

// Profile with a fuse image of its own.
json with_fuses(json words, json bits = json::array()) {
  // Both fuse lists are replaced, not merged: a caller that passes no bits drops those the
  // fragment lists, and the words must include each one the test depends on.
  json p = fragment();
  otp_device(p)["fuse_words"] = std::move(words);
  otp_device(p)["fuse_bits"] = std::move(bits);
  return p;
}

// gtest builds a new fixture object for each TEST_F, so a blown fuse or a set boot-done latch
// can't leak into the next test.
class SternwoldPorts : public ::testing::Test {
 protected:
  Soc soc;
};

TEST_F(SternwoldPorts, SystemStateFraming) {
  // A reply carries the request's command with bit 0 set, then the result: command 2 comes back as
  // 3, here with -8.
  const Bytes err_bad_args = w32({3, (uint32_t)-8});
  // Three outcomes are told apart: success, an error reply of two words, and a channel closed
  // without a reply. Command 4 gets -30 with a flag and without one, so an unknown command is
  // refused whatever its payload.
  struct Case {
    const char* what;
    Bytes msg;
    bool replied;
    Bytes reply;  // empty: a 24-byte success reply for flag 1
  } cases[] = {
      {"flag 1", w32({2, 0, 1}), true, {}},
      {"flag 0", w32({2, 0, 0}), true, err_bad_args},
      {"flag 5", w32({2, 0, 5}), true, err_bad_args},
      {"9 bytes", cat({w32({2, 0}), Bytes{1}}), true, err_bad_args},
      {"8 bytes", w32({2, 0}), true, err_bad_args},
      {"unknown cmd 1", w32({1, 0}), true, w32({1, (uint32_t)-30})},
      {"unknown cmd 4", w32({4, 0}), true, w32({5, (uint32_t)-30})},
      {"unknown cmd with a flag", w32({4, 0, 1}), true, w32({5, (uint32_t)-30})},
      {"reserved word", w32({2, 7, 1}), false, {}},
      {"7 bytes", Bytes(7, 0), false, {}},
      {"13 bytes", cat({w32({2, 0, 1}), Bytes{0}}), false, {}},
      {"4 bytes", w32({2}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = soc.exchange(soc.secure(), kSysState, c.msg);
    EXPECT_EQ(a.replied, c.replied);
    EXPECT_EQ(a.closed, !c.replied);
    if (!c.replied) continue;
    if (c.reply.empty()) {
      // Four words and a 64-bit value make 16 + 8 bytes. The ASSERT ends the test before the reads
      // below could run past a shorter reply.
      ASSERT_EQ(a.data.size(), 24u);
      EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 16), w32({3, 0, 1, 0}));
      EXPECT_LE(rd64(a.data, 16), 1u);
    } else {
      EXPECT_EQ(a.data, c.reply);
    }
  }
  const std::string log = soc.log();
  // The logged size leaves out the 8-byte header: the 9-byte message counts as 1 and the 8-byte
  // one as 0.
  EXPECT_NE(log.find("bad get_flags payload size (1)"), std::string::npos) << log;
  EXPECT_NE(log.find("bad get_flags payload size (0)"), std::string::npos) << log;
  EXPECT_NE(log.find("bad request, reserved not 0, (7)"), std::string::npos) << log;
  EXPECT_NE(log.find("kipc_recv1 failed (-32)"), std::string::npos) << log;
  // The app serves on.
  EXPECT_EQ(soc.flag(4), 0u);
}

TEST(SternwoldSummary, LoggedOnceAtTheFirstQueryWhateverItsFlag) {
  Soc soc;
  EXPECT_EQ(soc.log().find("keslin="), std::string::npos);
  // Flag 5 is refused with -8, yet as the first query it has to trigger the summary line. The two
  // valid queries after it must not add another.
  EXPECT_EQ(soc.flag_query(5).data, w32({3, (uint32_t)-8}));
  soc.flag(1);
  soc.flag(3);
  const std::string log = soc.log();
  std::smatch m;
  const std::regex line("sternwold: \\d+: keslin=0/0/0 prov=1/0/1/1/0 app=0/0 roll=0/0/0/0\n");
  // The match results hold iterators into log, so log has to stay alive and unchanged until the
  // last use of m.
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  EXPECT_EQ(log.find("keslin=", (size_t)(m.position(0) + m.length(0))), std::string::npos) << log;
}

TEST_F(SternwoldPorts, ClientLibraryAndIdentities) {
  // The library calls take no client argument, so the identity they connect with has to be
  // selected beforehand.
  soc.secure().use();
  uint64_t v = 77;
  ASSERT_EQ(system_state_get_flag(1, &v), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(system_state_get_flag(3, &v), 0);
  EXPECT_EQ(v, 0u);
  // The last success stored 0, so the marker value is set again; otherwise a failing call that
  // writes 0 would go unnoticed.
  v = 77;
  EXPECT_EQ(system_state_get_flag(9, &v), -8);
  EXPECT_EQ(v, 77u);  // left alone on failure
  // Each port admits one side only.
  EXPECT_TRUE(soc.exchange(soc.ns(), kSysState, w32({2, 0, 1})).closed);
  for (const char* p : {kBootDone, kOtp, kOtpMock}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(soc.exchange(soc.secure(), p, w32({0, 0, 0})).closed);
  }
  // The refused connections above must not have cost the normal world its access.
  EXPECT_EQ(soc.rc(kOtp, 0), 0);
}

// Clients that hang up before their reply, or pile up requests without
// reading, lose their channel; the app serves the next client.
TEST_F(SternwoldPorts, PeersThatLeaveOrNeverRead) {
  // Each request is one that the app answers for this identity, because both halves of the test
  // need a reply that nobody reads.
  struct Port {
    const char* name;
    socsim::client::Client* who;
    Bytes request;
  } ports[] = {{kSysState, &soc.secure(), w32({2, 0, 4})},
               {kBootDone, &soc.ns(), w32({2, 0, 0})},
               {kOtp, &soc.ns(), w32({0, 0, 0})},
               {kOtpMock, &soc.ns(), w32({8, 0, 0})}};
  for (const Port& p : ports) {
    SCOPED_TRACE(p.name);
    p.who->use();
    // The result stays in a signed long until it is checked, since the cast to handle_t could hide
    // a negative error.
    long ch = keslin_connect(p.name, 0);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(kipc_send1((handle_t)ch, p.request.data(), (uint32_t)p.request.size()), (int)p.request.size());
    keslin_close((handle_t)ch);
    ch = keslin_connect(p.name, 0);
    ASSERT_GE(ch, 0);
    // The first reply waits unread; the second finds the queue full.
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    EXPECT_EQ(kipc_send1((handle_t)ch, p.request.data(), (uint32_t)p.request.size()), (int)p.request.size());
    ASSERT_EQ(keslin_wait((handle_t)ch, &ev, 30000), 0);
    // The reply is seen to be pending but is deliberately not received, which keeps the queue
    // occupied for the second request.
    EXPECT_EQ(ev.event & IPC_HANDLE_POLL_MSG, IPC_HANDLE_POLL_MSG);
    EXPECT_EQ(kipc_send1((handle_t)ch, p.request.data(), (uint32_t)p.request.size()), (int)p.request.size());
    bool hup = false;
    // The unread reply can make keslin_wait return without a hang-up, so the loop sleeps 1 ms
    // between tries and gives up after 2000 of them.
    for (int i = 0; i < 2000 && !hup; i++) {
      ASSERT_EQ(keslin_wait((handle_t)ch, &ev, 30000), 0);
      hup = ev.event & IPC_HANDLE_POLL_HUP;
      if (!hup) usleep(1000);
    }
    EXPECT_TRUE(hup);
    keslin_close((handle_t)ch);
    Answer a = soc.exchange(*p.who, p.name, p.request);
    EXPECT_TRUE(a.replied);
  }
  // A crash would close channels too, so the app's own state is what shows that it dropped only
  // the clients.
  EXPECT_EQ(soc.sim().status(kApp).state, "running");
}

// Error replies leave the channel open: the next request on it is served.
TEST_F(SternwoldPorts, ErrorRepliesKeepTheChannel) {
  struct Port {
    const char* name;
    socsim::client::Client* who;
    Bytes bad, good;
    // Size of the success reply: 24 is four words and a 64-bit value, 20 is the 12-byte kidl
    // header and an 8-byte value, 12 is the header alone.
    size_t good_size;
  } ports[] = {{kSysState, &soc.secure(), w32({4, 0}), w32({2, 0, 1}), 24},
               {kOtp, &soc.ns(), w32({3, 0, 0}), cat({w32({0, 0}), Bytes{0}}), 20},
               {kBootDone, &soc.ns(), w32({0, 0}), cat({w32({0, 0}), Bytes{0}}), 12}};
  for (const Port& p : ports) {
    SCOPED_TRACE(p.name);
    p.who->use();
    handle_t ch = INVALID_IPC_HANDLE;
    ASSERT_EQ(kipc_connect(&ch, p.name), 0);
    // Both messages travel over the one channel, the failing one first, so the second proves that
    // the error reply did not close it.
    for (const Bytes* msg : {&p.bad, &p.good}) {
      uevent ev = UEVENT_INITIAL_VALUE(ev);
      int sent = kipc_send1(ch, msg->data(), (uint32_t)msg->size());
      if (sent == ERR_NOT_ENOUGH_BUFFER) {
        // A short struct is answered before its message is released, so the
        // one-message queue may still be full: wait until it frees.
        ASSERT_EQ(keslin_wait(ch, &ev, 30000), 0);
        ASSERT_TRUE(ev.event & IPC_HANDLE_POLL_SEND_UNBLOCKED);
        sent = kipc_send1(ch, msg->data(), (uint32_t)msg->size());
      }
      ASSERT_EQ(sent, (int)msg->size());
      ASSERT_EQ(keslin_wait(ch, &ev, 30000), 0);
      ASSERT_TRUE(ev.event & IPC_HANDLE_POLL_MSG);
      uint8_t buf[64];
      int n = kipc_recv1(ch, 0, buf, sizeof buf);
      // An error reply has two words on the system-state port and three on the kidl ports. The
      // names are compared as pointers, which works because p.name was copied from the same
      // constant. A negative n turns into a huge size_t and fails the comparison.
      EXPECT_EQ((size_t)n, msg == &p.good ? p.good_size : (p.name == kSysState ? 8u : 12u));
    }
    keslin_close(ch);
  }
}

TEST_F(SternwoldPorts, KidlFraming) {
  // A kidl error reply is the id with bit 0 set, a zero word and the result. An odd id therefore
  // comes back unchanged (3 | 1 = 3), and 0xfffffffe becomes 0xffffffff without wrapping.
  struct Case {
    const char* what;
    const char* port;
    Bytes msg;
    bool replied;
    Bytes reply;
  } cases[] = {
      {"no inputs, header only", kBootDone, w32({0, 0}), true, w32({1, 0, (uint32_t)-32})},
      {"odd id", kBootDone, w32({1, 0, 0}), true, w32({1, 0, (uint32_t)-30})},
      {"last id + 2", kBootDone, w32({2, 0, 0}), true, w32({3, 0, (uint32_t)-30})},
      {"last id + 2 on the OTP manager", kOtp, w32({40, 0, 0}), true, w32({41, 0, (uint32_t)-30})},
      {"odd id on the OTP manager", kOtp, w32({3, 0, 0}), true, w32({3, 0, (uint32_t)-30})},
      {"huge id", kOtp, w32({0xfffffffe, 0}), true, w32({0xffffffff, 0, (uint32_t)-30})},
      {"short 8-byte struct", kOtp, cat({w32({26, 0}), Bytes(7, 0)}), true, w32({27, 0, (uint32_t)-32})},
      {"short 52-byte struct", kOtp, cat({w32({12, 0}), Bytes(51, 0)}), true, w32({13, 0, (uint32_t)-32})},
      {"short 32-byte struct", kOtpMock, cat({w32({10, 0}), Bytes(31, 0)}), true, w32({11, 0, (uint32_t)-32})},
      {"4-byte message", kBootDone, w32({0}), false, {}},
      {"empty message", kOtp, Bytes{}, false, {}},
      {"7-byte message", kOtpMock, Bytes(7, 0), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = soc.exchange(soc.ns(), c.port, c.msg);
    EXPECT_EQ(a.replied, c.replied);
    EXPECT_EQ(a.closed, !c.replied);
    if (c.replied) {
      EXPECT_EQ(a.data, c.reply);
    }
  }
  // Any reserved word, any empty-struct byte, and bytes beyond the struct.
  EXPECT_EQ(soc.kidl(kOtp, 0, Bytes{0xff}, 0xdeadbeef).data.size(), 20u);
  Answer longer = soc.kidl(kOtp, 0, Bytes(200, 0xaa));
  ASSERT_EQ(longer.data.size(), 20u);
  // The value starts right behind the 12-byte header and is the usual chip id, so neither the odd
  // reserved word nor the 199 surplus bytes affect the result.
  EXPECT_EQ(rd64(longer.data, 12), 0x00000e145354574cull);
}

TEST_F(SternwoldPorts, ReplySizesAndFailedMethodsSendNoStruct) {
  // Each size is the 12-byte header plus the method's struct: 20 leaves 8 bytes, 14 leaves 2 and
  // 16 leaves 4. Commands 6 and 36 fail here, so their replies end after the header.
  struct Case {
    uint32_t cmd;
    size_t size;
  } cases[] = {{0, 20}, {2, 14}, {4, 20}, {6, 12}, {8, 16}, {28, 16}, {32, 16}, {38, 16}, {36, 12}};
  for (const char* port : {kOtp, kOtpMock}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << port << " cmd " << c.cmd);
      EXPECT_EQ(soc.kidl(port, c.cmd).data.size(), c.size);
    }
  }
  // Device information is not bound on the default device: 597, no struct.
  EXPECT_EQ(soc.kidl(kOtp, 6).data, w32({7, 0, 597}));
  EXPECT_EQ(soc.kidl(kOtp, 4).data, w32({5, 0, 0, 0, 0}));  // a well-formed device
  EXPECT_EQ(soc.kidl(kOtp, 2).data, cat({w32({3, 0, 0}), Bytes{1, 1}}));
  EXPECT_EQ(soc.kidl(kOtp, 8).data, w32({9, 0, 0, 0x263}));
  EXPECT_EQ(soc.kidl(kOtp, 28).data, w32({29, 0, 0, 0x10002}));
  EXPECT_EQ(soc.kidl(kOtp, 38).data, w32({39, 0, 0, 0xf0}));
}

TEST_F(SternwoldPorts, BootDoneGatesBothPortsButNotTheCounters) {
  // Before the latch is set, command 36 gives its own -24. The loop below expects -31 from it,
  // which shows that the gate is tested ahead of the method.
  EXPECT_EQ(soc.kidl(kOtp, 36).data, w32({37, 0, (uint32_t)-24}));
  EXPECT_EQ(soc.kidl(kBootDone, 0).data, w32({1, 0, 0}));
  EXPECT_EQ(soc.kidl(kBootDone, 0).data, w32({1, 0, 0}));  // again: harmless
  // These are the even ids up to 38 without 14 and 16, the two counter commands that must keep
  // working after boot is done.
  const uint32_t gated[] = {0, 2, 4, 6, 8, 10, 12, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38};
  for (const char* port : {kOtp, kOtpMock}) {
    for (uint32_t cmd : gated) {
      SCOPED_TRACE(testing::Message() << port << " cmd " << cmd);
      // Commands 10, 12 and 26 get a struct of full size, so that a short one can't produce -32 in
      // place of the gate's -31.
      Bytes body = cmd == 10 ? Bytes(32, 0) : cmd == 12 ? Bytes(52, 0) : cmd == 26 ? Bytes(8, 0) : Bytes(1, 0);
      EXPECT_EQ(soc.kidl(port, cmd, body).data, w32({cmd | 1, 0, (uint32_t)-31}));
    }
    EXPECT_EQ(soc.rc(port, 14), 0);
    EXPECT_EQ(soc.rc(port, 16), 0);
  }
  const std::string log = soc.log();
  EXPECT_NE(log.find("otp_mgr_service: "), std::string::npos);
  EXPECT_NE(log.find("read_chip_id failed - ERR_BAD_STATE(-31)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("fuse_rom_patch failed - ERR_NOT_SUPPORTED(-24)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("fuse_rom_patch failed - ERR_BAD_STATE(-31)\n"), std::string::npos) << log;
  // A restart of the app clears the latch; the simulator is the same.
  soc.sim().restart_app(kApp);
  // The ports vanish with the old app instance, so connecting has to wait until the new one has
  // registered them.
  soc.wait_ports();
  EXPECT_EQ(soc.rc(kOtp, 0), 0);
}

TEST_F(SternwoldPorts, SwBlockBlocksItsOwnInstanceOnly) {
  EXPECT_EQ(soc.rc(kOtp, 18), 0);
  // The block covers its own command as well: the first call sets it and returns 0, the second
  // already meets -31.
  EXPECT_EQ(soc.rc(kOtp, 18), -31);
  EXPECT_EQ(soc.rc(kOtp, 0), -31);
  EXPECT_EQ(soc.rc(kOtp, 16), 0);  // counters stay available
  EXPECT_EQ(soc.kidl(kOtpMock, 0).data.size(), 20u);
  EXPECT_EQ(soc.rc(kOtpMock, 18), 0);
  EXPECT_EQ(soc.rc(kOtpMock, 0), -31);
  EXPECT_NE(soc.log().find("sw_block: true\n"), std::string::npos);
}

TEST_F(SternwoldPorts, MockPortReadsRealFusesAndWritesNothing) {
  Answer id = soc.kidl(kOtpMock, 0);
  EXPECT_EQ(id.data, cat({w32({1, 0, 0}), le64(0x00000e145354574cull)}));
  // Restarting the log here leaves out earlier accesses, so the empty list below speaks for the
  // mock writes alone.
  soc.start_log();
  for (uint32_t cmd : {20u, 22u, 24u, 30u, 34u}) EXPECT_EQ(soc.kidl(kOtpMock, cmd).data, w32({cmd | 1, 0, 0}));
  EXPECT_EQ(soc.rc(kOtpMock, 26, le64(0x1122334455667788ull)), 0);
  EXPECT_TRUE(soc.programmed().empty());
  // The real port blows them.
  EXPECT_EQ(soc.rc(kOtp, 20), 0);
  // The log has not been restarted since the mock calls, so these two entries also confirm that
  // those calls added nothing.
  EXPECT_EQ(soc.programmed(), (std::vector<uint32_t>{0xc47, 0xe47}));
  // Fuse 0xc47 is bit 7 of word 0xc40, so the status read back goes from 0x263 to 0x263 | 0x80 =
  // 0x2e3.
  EXPECT_EQ(soc.kidl(kOtp, 8).data, w32({9, 0, 0, 0x2e3}));
}

TEST_F(SternwoldPorts, BlackKeyChecksumIsLoggedByName) {
  Bytes key(32), block(16);
  for (size_t i = 0; i < 32; i++) key[i] = (uint8_t)(0xa0 + i);
  for (size_t i = 0; i < 16; i++) block[i] = (uint8_t)(0x10 + i);
  const Bytes kb = cat({key, block});
  const uint32_t crc = (uint32_t)crc32(0, kb.data(), (uInt)kb.size());
  soc.start_log();
  // Flipping one bit guarantees a mismatch. The struct is 32 + 16 + 4 = 52 bytes, and 530 is the
  // 0x0212 that the log line shows.
  EXPECT_EQ(soc.kidl(kOtp, 12, cat({kb, le32(crc ^ 0x100)})).data, w32({13, 0, 530}));
  EXPECT_TRUE(soc.programmed().empty());
  const std::string log = soc.log();
  char computed[80];
  // The logged number is the checksum computed over the key and block, not the wrong one that was
  // sent.
  snprintf(computed, sizeof computed, "write_fuse_black_key OTP_ERR_INVALID_CHECKSUM 0x%08x\n", crc);
  EXPECT_NE(log.find(computed), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("otp_mgr_service: \\d+: write_fuse_black_key failed - OTP_ERR_INVALID_CHECKSUM\\(0x0212\\)\n")))
      << log;
  // With zlib's CRC the key is fused; the controller never shows it.
  EXPECT_EQ(soc.rc(kOtp, 12, cat({kb, le32(crc)})), 0);
  const std::string st = soc.otp_state();
  EXPECT_NE(st.find("black_key=present"), std::string::npos);
  EXPECT_NE(st.find("=secret"), std::string::npos);
  char b0[16];
  // The first key word is searched for as hex digits, the form in which a dumped register value
  // would show it.
  snprintf(b0, sizeof b0, "%08x", rd32(key, 0));
  EXPECT_EQ(st.find(b0), std::string::npos) << st;
  // The key rows are no longer blank, so even the identical request is refused.
  EXPECT_EQ(soc.rc(kOtp, 12, cat({kb, le32(crc)})), 576);
}

TEST(SternwoldFlags, OverFuseRomHeapAndFlag13States) {
  // Fuse states: secure boot (row 0x2000 bit 16), CM status bits 6 and 8
  // (fuses 0xc46, 0xc48 or their copies 0xe46, 0xe48).
  struct FuseState {
    const char* what;
    bool secure_boot;
    std::vector<uint32_t> bits;
  } states[] = {
      {"secure boot off", false, {}},
      {"secure boot, ready", true, {0xc46}},
      {"secure boot, not ready", true, {}},
      {"secure boot, provisioned (copy)", true, {0xe46, 0xe48}},
  };
  // ROM-heap bytes 0xa83, 0xa8a, 0xa8b, 0xa90, 0xa91, 0x2d6; flag 13;
  // expected flags 1 to 4, per fuse state.
  struct Row {
    uint8_t a83, a8a, a8b, a90, a91, r2d6;
    uint64_t f13;
    // Indexed by fuse state, then by flag number minus 1. With secure boot off, flags 2 and 3 stay
    // 1 and 2 whatever the ROM heap holds. With it on, byte 0xa8a = 5 comes through as flag 2 = 5,
    // unless 0xa83 is set, which gives 1. Flag 4 is 1 in the provisioned state alone.
    uint64_t want[4][4];
  } rows[] = {
      {0, 0, 0, 0, 0, 1, 1, {{0, 1, 2, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}},
      {0, 0, 0, 0, 0, 0, 0, {{1, 1, 2, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {0, 0, 1, 1}}},
      {0, 5, 0, 0, 0, 0, 0, {{1, 1, 2, 0}, {1, 5, 2, 0}, {1, 5, 2, 0}, {0, 5, 2, 1}}},
      {1, 5, 0, 0, 0, 0, 0, {{1, 1, 2, 0}, {1, 1, 2, 0}, {1, 1, 2, 0}, {1, 1, 2, 1}}},
      {0, 0, 1, 0, 0, 0, 1, {{0, 1, 2, 0}, {1, 0, 1, 0}, {0, 0, 1, 0}, {1, 0, 1, 1}}},
      {0, 0, 0, 1, 1, 1, 0, {{1, 1, 2, 0}, {1, 0, 2, 0}, {1, 0, 2, 0}, {0, 0, 2, 1}}},
      {0, 0, 0, 0, 1, 1, 0, {{1, 1, 2, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {0, 0, 1, 1}}},
  };
  for (size_t s = 0; s < 4; s++) {
    SCOPED_TRACE(states[s].what);
    json words = fragment()["devices"][0]["fuse_words"];
    // Secure boot is switched off by leaving out its word, which then reads as blank.
    if (!states[s].secure_boot) words.erase("0x2000");
    words["0xc40"] = "0x23";  // CM status without bits 6 and 8
    words["0xe40"] = "0x23";
    json bits = json::array();
    for (uint32_t b : states[s].bits) bits.push_back(b);
    // The fuse image is fixed when the Soc is built, so each state needs its own. The rows change
    // only memory bytes and flag 13 and can share one running app.
    Soc soc({.profile = with_fuses(words, bits)});
    for (const Row& r : rows) {
      // The unary plus promotes each uint8_t to int; without it the stream would print a
      // character.
      SCOPED_TRACE(testing::Message() << "row a83=" << +r.a83 << " a8a=" << +r.a8a << " a8b=" << +r.a8b
                                      << " a90=" << +r.a90 << " a91=" << +r.a91 << " 2d6=" << +r.r2d6
                                      << " f13=" << r.f13);
      soc.sim().set_value("cdt.flag.13", std::to_string(r.f13));
      soc.write_sram(0x2d6, Bytes{r.r2d6});
      soc.write_sram(0xa83, Bytes{r.a83});
      soc.write_sram(0xa8a, Bytes{r.a8a, r.a8b});
      soc.write_sram(0xa90, Bytes{r.a90, r.a91});
      for (uint32_t f = 1; f <= 4; f++) EXPECT_EQ(soc.flag(f), r.want[s][f - 1]) << "flag " << f;
    }
  }
}

TEST(SternwoldFlags, FuseProgrammedThroughTheManagerIsSeenAtOnce) {
  Soc soc;
  EXPECT_EQ(soc.flag(4), 0u);
  EXPECT_EQ(soc.flag(1), 1u);
  // The flags are read before and after on the same running app, so a fuse state remembered from
  // the first query would fail here.
  EXPECT_EQ(soc.rc(kOtp, 22), 0);  // provisioning done: 0xc48, 0xe48 ...
  EXPECT_EQ(soc.flag(4), 1u);
  EXPECT_EQ(soc.flag(1), 0u);
}

TEST(SternwoldFlags, FailedFlag13QueryEndsTheApp) {
  for (const char* fail : {"error", "hangup", "bad_id", "short"}) {
    SCOPED_TRACE(fail);
    // The app exits in each round, so every fault needs a new Soc. The fault is set before the
    // first query, the one that fetches flag 13.
    Soc soc;
    soc.sim().set_fault("cdt.fail", fail);
    Answer a = soc.flag_query(3);  // the summary line needs flag 13
    EXPECT_TRUE(a.closed);
    auto st = soc.sim().wait_exit(kApp);
    EXPECT_EQ(st.state, "exited");
    EXPECT_EQ(st.code, 1);
    EXPECT_NE(soc.log().find("Failed to get whether device has ready-for-provision fuse!"), std::string::npos)
        << soc.log();
  }
}

TEST(SternwoldStartUp, AMissingWindowEndsTheApp) {
  struct Case {
    uint32_t window;
    // Exit status as the parent sees it, 8 bits wide: -42 & 0xff is 214.
    int code;
    const char* lines[2];
  } cases[] = {
      {20, 1, {"Failed to map fuses1.\n", "setup() failed\n"}},
      {21, 1, {"Failed to map fuses2.\n", "setup() failed\n"}},
      {22, 1, {"Failed to map rom heap.\n", "setup() failed\n"}},
      {23, -42 & 0xff, {"memory mapping of otp_sfr failed", "failed (-42) to initialize otp mgr service\n"}},
      {24, -42 & 0xff, {"memory mapping of ap_sram failed", "failed (-42) to initialize otp mgr service\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    json p = fragment();
    // This has to be a reference into p; erasing from a copy would leave the profile with all its
    // windows.
    json& windows = p["apps"][0]["windows"];
    for (size_t i = 0; i < windows.size(); i++)
      if (windows[i]["id"] == c.window) windows.erase(i);
    // Without autostart the app can be launched by hand and its exit awaited, since it is not
    // expected to bring its ports up.
    Soc soc({.profile = p, .autostart = false});
    soc.sim().start_app(kApp);
    auto st = soc.sim().wait_exit(kApp);
    EXPECT_EQ(st.state, "exited");
#ifdef __SANITIZE_ADDRESS__
    // An app built with the leak checker that returns from main after its
    // handle set and services exist ends with the checker's status instead.
    if (c.window >= 23) {
      EXPECT_NE(st.code, 0);
    } else {
      EXPECT_EQ(st.code, c.code);
    }
#else
    EXPECT_EQ(st.code, c.code);
#endif
    for (const char* line : c.lines) EXPECT_NE(soc.log().find(line), std::string::npos) << soc.log();
    // The mock port is registered last; it never came up.
    EXPECT_FALSE(soc.sim().wait_port(Cpu::kMain, kOtpMock, 0));
  }
}

TEST(SternwoldState, FusesSurviveRebootsAndKillsTheBootDoneLatchDoesNot) {
  // Declared outside the inner block so that the directory outlives the first simulator and the
  // second can load its fuses from it.
  TempDir dir;
  {
    Soc soc({.state_dir = dir.path});
    EXPECT_EQ(soc.rc(kOtp, 20), 0);  // test done: 0xc47, 0xe47
    EXPECT_EQ(soc.rc(kBootDone, 0), 0);
    // The latch is shown to be set first; otherwise the successful read after the reboot would
    // prove nothing.
    EXPECT_EQ(soc.rc(kOtp, 8), -31);
    soc.sim().reboot();
    soc.wait_ports();
    EXPECT_EQ(soc.kidl(kOtp, 8).data, w32({9, 0, 0, 0x2e3}));
    EXPECT_EQ(soc.rc(kOtp, 30), 0);  // revoke: 0x2401 and its copy 0x2601
    // The kill follows directly on the fuse write, so the new fuse has to be stored already when
    // the command returns.
    soc.sim().kill_hard();
  }
  Soc soc({.state_dir = dir.path});
  EXPECT_EQ(soc.kidl(kOtp, 8).data, w32({9, 0, 0, 0x2e3}));
  // Fuse 0x2401 is bit 1 of word 0x2400, hence 0x2.
  EXPECT_EQ(soc.kidl(kOtp, 32).data, w32({33, 0, 0, 0x2}));
}

}  // namespace
