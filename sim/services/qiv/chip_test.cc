// The discrete chip through its coprocessor ports, as their admitted clients
// and as others: every app and method, every fault switch, bad mailbox
// arguments, and the chip's state across simulators.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "socsim/client.h"
#include "chip_test_util.h"

using socsim::Cpu;
using socsim::Uuid;
using socsim::client::Client;
using socsim::client::Sim;

namespace {

using namespace qiv_sim_test;

constexpr char kCallPort[] = "com.ostrell.zel.qiv";
constexpr char kMboxPort[] = "com.ostrell.zel.qiv.vorn_call";
// The caller and the delivery need different identities, because OnlyAdmittedIdentities tries each
// of them on the other's port.
constexpr char kCaller[] = "6d6f7276-6174-6800-5a45-4c0000000001";
constexpr char kDelivery[] = "6d626f78-6465-6c69-7665-727900000041";

// Puts another identity ahead of the caller in call_clients, so admitting the caller also shows
// that the list is searched past its first entry.
std::string profile(bool production = false, bool debug = false) {
  return std::string(R"({"values": {"qiv.production": ")") + (production ? "1" : "0") +
         R"(", "qiv.debug_allowed": ")" + (debug ? "1" : "0") + R"(", "mbox.port.0x41": ")" +
         kMboxPort + R"(", "mbox.delivery_uuid": ")" + kDelivery +
         R"("}, "services": {"QivChip": {"call_clients": "00000000-0000-0000-0000-0000000000aa,)" +
         kCaller + R"("}}})";
}

// The command comes last so that it can default to 0, the one the call port accepts. Without a
// body the frame is the bare 16-byte header.
Bytes frame(uint32_t app, uint32_t params, uint32_t max_reply, const Bytes& body = {},
            uint32_t cmd = 0) {
  return words({cmd, app, params, max_reply}, body);
}

// An answer of the call port: {0x80000000, status, app status} and a body.
Bytes reply(int32_t status, uint32_t app_status, const Bytes& body = {}) {
  return words({0x80000000u, (uint32_t)status, app_status}, body);
}

// Flips the same bit as the qiv.alter_echo fault: key(1) begins with 0x01, so the altered echo
// begins with 0x81.
Bytes flip(Bytes k) {
  k[0] ^= 0x80;
  return k;
}

// Gives 32 bytes in steps of three, so different seeds give different keys: key(1) runs 1, 4, 7 up
// to 94, and key(2) runs 2, 5, 8 up to 95.
Bytes key(uint8_t seed) {
  Bytes k;
  for (int i = 0; i < 32; i++) k.push_back((uint8_t)(seed + 3 * i));
  return k;
}

struct Answer {
  // Tells a missing answer from one that arrived, which the no-answer and late-answer tests depend
  // on.
  bool got = false;
  Bytes bytes;
  int32_t status() const { return (int32_t)get32(bytes, 4); }
  uint32_t app_status() const { return get32(bytes, 8); }
  // Refusals have 8 bytes and some faulty replies 11, so anything up to the 12-byte header counts
  // as having no body.
  Bytes body() const { return bytes.size() > 12 ? Bytes(bytes.begin() + 12, bytes.end()) : Bytes{}; }
};

Answer take(handle_t ch) {
  Answer a;
  if (auto b = next(ch)) {
    a.got = true;
    a.bytes = std::move(*b);
  }
  return a;
}

// Gives each test its own state directory and a running simulator with one admitted caller. A test
// may call boot() again to start another simulator on the same directory, which is how kept state
// is checked.
class QivChip : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/qiv-chip-XXXXXX";
    state_dir_ = mkdtemp(tmpl);
    boot();
  }
  void TearDown() override {
    // Clients go before the simulator they are attached to, and the directory goes last, when no
    // simulator is left to use it.
    clients_.clear();
    sim_.reset();
    std::filesystem::remove_all(state_dir_);
  }

  void boot(bool production = false, bool debug = false) {
    clients_.clear();
    // The old simulator must be gone before the next one starts, because both use the same state
    // directory.
    sim_.reset();
    // With a clock scale of 0 the late-answer tests move virtual time themselves, through
    // step_ns().
    sim_ = Sim::start({.profile_json = profile(production, debug), .clock_scale = 0,
                       .state_dir = state_dir_});
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kCallPort));
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kMboxPort));
    // This must be the first open() after the clear above: call() takes clients_[0] to be the
    // owner of caller_.
    caller_ = (handle_t)open(kCaller, kCallPort);
    ASSERT_GE(caller_, 0);
  }

  // A channel to `port` as `id` (on the coprocessor), or the kernel's refusal.
  long open(const char* id, const char* port) {
    // The new client is stored so that it outlives this function, and it stays the current one
    // afterwards. Code that goes back to caller_ has to select clients_[0] again.
    clients_.push_back(sim_->attach(Cpu::kZel, uuid_of(id)));
    clients_.back()->use();
    return keslin_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
  }

  // Without a channel this switches back to the first client and uses caller_. With one, the
  // client that opened it must still be current, as it is right after open().
  Answer call(const Bytes& f, handle_t ch = -1) {
    if (ch < 0) {
      clients_[0]->use();
      ch = caller_;
    }
    EXPECT_EQ(send(ch, f), (long)f.size());
    return take(ch);
  }

  std::string state() { return sim_->device_state(kCallPort); }

  std::filesystem::path state_dir_;
  std::unique_ptr<Sim> sim_;
  std::vector<std::unique_ptr<Client>> clients_;
  handle_t caller_ = -1;
};

// The cases share one chip and run in order. The first must store k1 for the second to get k1 back
// when it sends k2, and the refused secrets come after the one that is kept.
TEST_F(QivChip, AppsAndMethods) {
  const Bytes k1 = key(1), k2 = key(2);
  struct {
    const char* what;
    Bytes frame;
    uint32_t app_status;
    Bytes body;
  } cases[] = {
      {"first key kept and echoed", frame(0, 23, 32, k1), 0, k1},
      {"a later key gets the kept one", frame(0, 23, 32, k2), 0, k1},
      {"key of 31 bytes", frame(0, 23, 32, Bytes(31, 1)), 0x103, {}},
      {"debug answer", frame(0, 19, 1), 0, {0}},
      {"debug with a body", frame(0, 19, 1, {1}), 0x103, {}},
      {"state: not in production", frame(1, 0, 640), 0, {}},
      {"state request with field 1", frame(1, 0, 640, {0x08, 0x01}), 0, {}},
      {"state request not a message", frame(1, 0, 640, {0x08}), 0x103, {}},
      {"secret kept", frame(2, 25, 2048, cat({0x0A, 0x20}, k2)), 0, {}},
      {"secret of 16 bytes", frame(2, 25, 2048, cat({0x0A, 0x10}, Bytes(16, 9))), 0, {0x08, 0x01}},
      {"no secret", frame(2, 25, 2048), 0, {0x08, 0x01}},
      {"app id from its low byte", frame(0x101, 0, 640), 0, {}},
      {"unknown app", frame(3, 0, 64), 0x101, {}},
      {"unknown method", frame(1, 1, 64), 0x102, {}},
      {"echo does not fit", frame(0, 23, 31, k1), 0x104, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call(c.frame);
    ASSERT_TRUE(a.got);
    EXPECT_EQ(get32(a.bytes, 0), 0x80000000u);
    // The relay status is 0 even when the app refuses: the call did reach the chip, and the
    // refusal is in the app status.
    EXPECT_EQ(a.status(), 0);
    EXPECT_EQ(a.app_status(), c.app_status);
    EXPECT_EQ(a.body(), c.body);
  }
  EXPECT_NE(state().find("psk=" + digest(k1)), std::string::npos) << state();
  // Still k2: the 16-byte secret and the request without one were answered with error 1 and did
  // not replace it.
  EXPECT_NE(state().find("preshared_secret=" + digest(k2)), std::string::npos) << state();
  EXPECT_EQ(state().find("c1c4c7"), std::string::npos) << "no key in the state text";
}

// Production and the debug answer come from the profile the first time, and
// the chip's state then survives a new simulator with another profile.
TEST_F(QivChip, StateAcrossSimulators) {
  // SetUp() has already booted with both flags off, but the chip saves only when something
  // changes, so no kept state hides this profile.
  boot(/*production=*/true, /*debug=*/true);
  EXPECT_EQ(call(frame(1, 0, 640)).body(), (Bytes{0x18, 0x01}));
  EXPECT_EQ(call(frame(0, 19, 1)).body(), (Bytes{1}));
  // The secret has the right length, so error 2 in field 1 can come only from production being
  // set.
  EXPECT_EQ(call(frame(2, 25, 2048, cat({0x0A, 0x20}, key(5)))).body(), (Bytes{0x08, 0x02}));
  EXPECT_EQ(call(frame(0, 23, 32, key(7))).body(), key(7));
  EXPECT_NE(state().find("preshared_secret=none"), std::string::npos) << "refused in production";

  sim_->reboot();
  // The caller connects again after the reboot, and the new channel is passed to call() in place
  // of the old caller_.
  long ch = open(kCaller, kCallPort);
  ASSERT_GE(ch, 0);
  EXPECT_EQ(call(frame(0, 23, 32, key(8)), (handle_t)ch).body(), key(7)) << "kept across a reboot";

  // This profile has both flags at 0, yet the answers below match the earlier chip, because
  // storing key(7) saved the flags along with it.
  boot(false, false);
  EXPECT_EQ(call(frame(1, 0, 640)).body(), (Bytes{0x18, 0x01})) << "production stays";
  EXPECT_EQ(call(frame(0, 19, 1)).body(), (Bytes{1}));
  EXPECT_EQ(call(frame(0, 23, 32, key(8))).body(), key(7));
}

// socctl sets production and the debug answer through the profile values.
TEST_F(QivChip, ValuesChangeTheChip) {
  sim_->set_value("qiv.debug_allowed", "1");
  EXPECT_EQ(call(frame(0, 19, 1)).body(), (Bytes{1}));
  sim_->set_value("qiv.production", "1");
  EXPECT_NE(state().find("production=1 debug=1"), std::string::npos) << state();
  // Both values change before the next call, which then takes in the two together: the production
  // change is ignored and the debug change is applied.
  sim_->set_value("qiv.production", "0");
  sim_->set_value("qiv.debug_allowed", "0");
  EXPECT_EQ(call(frame(1, 0, 640)).body(), (Bytes{0x18, 0x01})) << "production stays";
  EXPECT_EQ(call(frame(0, 19, 1)).body(), (Bytes{0}));
  // Turning debug off was saved, so the new chip loads 0 although this profile says 1.
  boot(false, true);
  EXPECT_NE(state().find("production=1 debug=0"), std::string::npos)
      << "the kept state, not the new profile: " << state();
}

// Bytes 4 to 7 of the answers are negative statuses, low byte first: F8 FF FF FF is -8
// (ERR_INVALID_ARGS) and E0 FF FF FF is -32 (ERR_BAD_LEN). The capacity 4081 is one above
// kMaxBody.
TEST_F(QivChip, CallPortRefusals) {
  struct {
    const char* what;
    Bytes frame;
    Bytes answer;
  } cases[] = {
      {"cmd 5", frame(1, 0, 0, {}, 5), {0x05, 0, 0, 0x80, 0xF8, 0xFF, 0xFF, 0xFF}},
      {"15 bytes", Bytes(15, 0), {0, 0, 0, 0x80, 0xF8, 0xFF, 0xFF, 0xFF}},
      {"3 bytes", Bytes(3, 0), {0, 0, 0, 0x80, 0xF8, 0xFF, 0xFF, 0xFF}},
      {"max_reply 4081", frame(1, 0, 4081), {0, 0, 0, 0x80, 0xE0, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(c.frame).bytes, c.answer);
  }
  // Refusals are sent before Chip::call() runs, so the counter must not have moved.
  EXPECT_NE(state().find("calls=0"), std::string::npos) << state();
  // The largest reply capacity is accepted.
  EXPECT_EQ(call(frame(1, 0, 4080)).app_status(), 0u);
}

// The expected bytes follow from the code: EC FF FF FF is -20 (ERR_IO), and an empty body grown
// for max_reply 2 becomes three zeros. The forced error -1 is widened to 64 bits when encoded, so
// after the tag 08 it takes ten bytes, nine FF and a final 01.
TEST_F(QivChip, CallPortFaults) {
  struct {
    const char* what;
    const char* fault;
    const char* value;
    Bytes frame;
    Bytes answer;  // empty: no answer
  } cases[] = {
      {"link down", "qiv.link_down", "1", frame(1, 0, 640), {0, 0, 0, 0x80, 0xEC, 0xFF, 0xFF, 0xFF}},
      {"no answer", "qiv.no_answer", "1", frame(1, 0, 640), {}},
      {"8 bytes", "qiv.malformed", "8", frame(1, 0, 640), {0, 0, 0, 0x80, 0, 0, 0, 0}},
      {"11 bytes", "qiv.malformed", "11", frame(1, 0, 640), {0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"body above max_reply", "qiv.malformed", "oversize", frame(1, 0, 2),
       cat(reply(0, 0), Bytes(3, 0))},
      {"invalid encoding", "qiv.malformed", "encoding", frame(1, 0, 640),
       cat(reply(0, 0), {0x22, 0x7F})},
      {"forced app status", "qiv.app_status", "7", frame(1, 0, 640),
       reply(0, 7)},
      {"forced error_code", "qiv.error_code", "-1", frame(2, 25, 2048, cat({0x0A, 0x20}, key(1))),
       cat(reply(0, 0), {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"altered echo", "qiv.alter_echo", "1", frame(0, 23, 32, key(1)),
       cat(reply(0, 0), flip(key(1)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->set_fault(c.fault, c.value);
    Answer a = call(c.frame);
    // Cleared before the checks, so one case's fault cannot reach the next.
    sim_->clear_fault(c.fault);
    EXPECT_EQ(a.got, !c.answer.empty());
    EXPECT_EQ(a.bytes, c.answer);
  }
  // Only the echo case reached the key store of app 0; the forced error
  // kept no secret.
  EXPECT_NE(state().find("psk=" + digest(key(1)) + " preshared_secret=none"), std::string::npos)
      << state();
}

TEST_F(QivChip, LateAnswersQueueInOrder) {
  sim_->set_fault("qiv.late_ms", "6000");
  clients_[0]->use();
  ASSERT_EQ(send(caller_, frame(1, 0, 640)), 16);
  // The delay is read while a call is being handled, so the second call has none of its own. It
  // still waits, because its answer may not overtake the first.
  sim_->clear_fault("qiv.late_ms");
  ASSERT_EQ(send(caller_, frame(0, 19, 1)), 16);
  // Stops 1 ms before the 6 s mark, where nothing may have arrived; the next step reaches it and
  // releases both answers.
  sim_->step_ns(5'999'000'000);
  EXPECT_FALSE(take(caller_).got);
  sim_->step_ns(1'000'000);
  Answer first = take(caller_), second = take(caller_);
  EXPECT_EQ(first.bytes, reply(0, 0));
  EXPECT_EQ(second.body(), (Bytes{0}));
}

// A caller that never reads, and one that leaves before its late answer: the
// chip drops what it cannot deliver and serves the next caller.
TEST_F(QivChip, CallersThatDoNotListen) {
  clients_[0]->use();
  // The answers are left unread on purpose: four fit the queue and the other two are dropped,
  // which leaves the log line checked below.
  for (int i = 0; i < 6; i++) send(caller_, frame(0, 19, 1));
  int answers = 0;
  while (take(caller_).got) answers++;
  EXPECT_EQ(answers, 4) << "the port's queue";
  EXPECT_NE(sim_->log("socsim").find("qiv: answer dropped (-9)"), std::string::npos);

  sim_->set_fault("qiv.late_ms", "100");
  send(caller_, frame(1, 0, 640));
  // The answer is due at 100 ms and the channel closes before that, so when time moves on to 200
  // ms the delivery finds no open channel and sends nothing.
  keslin_close(caller_);
  sim_->clear_fault("qiv.late_ms");
  sim_->step_ns(200'000'000);
  // The delayed answer's time has passed by now, so this caller is answered without waiting.
  long ch = open(kCaller, kCallPort);
  ASSERT_GE(ch, 0);
  EXPECT_EQ(call(frame(0, 19, 1), (handle_t)ch).body(), (Bytes{0}));
}

TEST_F(QivChip, OnlyAdmittedIdentities) {
  struct {
    const char* what;
    const char* id;
    const char* port;
    bool admitted;
  } cases[] = {
      {"caller on the call port", kCaller, kCallPort, true},
      {"delivery on the mailbox port", kDelivery, kMboxPort, true},
      {"another app on the call port", "11111111-2222-3333-4444-555555555555", kCallPort, false},
      {"the delivery on the call port", kDelivery, kCallPort, false},
      {"the caller on the mailbox port", kCaller, kMboxPort, false},
      {"the normal world on the call port", "00000000-0000-0000-0000-000000000000", kCallPort, false},
      {"the normal world on the mailbox port", "00000000-0000-0000-0000-000000000000", kMboxPort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    long h = open(c.id, c.port);
    // These attempts fail in the connect call itself and give no channel to examine. The other
    // refused identities do connect, and the service's refusal then shows as a hang-up.
    if (socsim::is_normal_world(uuid_of(c.id))) {
      EXPECT_EQ(h, ERR_ACCESS_DENIED) << "the kernel refuses the normal world";
      continue;
    }
    ASSERT_GE(h, 0);
    handle_t ch = (handle_t)h;
    // The 64 zero bytes have the right size but the wrong command, so the mailbox port answers
    // with an error. That is enough here, since any answer proves admission.
    Bytes f = std::string(c.port) == kCallPort ? frame(1, 0, 640) : Bytes(64, 0);
    send(ch, f);
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    // The zero timeout means the hang-up or the answer must already be there.
    ASSERT_EQ(keslin_wait(ch, &ev, 0), 0);
    EXPECT_EQ((ev.event & IPC_HANDLE_POLL_HUP) != 0, !c.admitted);
    EXPECT_EQ(take(ch).got, c.admitted);
    keslin_close(ch);
  }
}

// ---- the 0x41 receiver

// A buffer the chip reaches by physical address.
struct Dma {
  Dma(size_t n, uint32_t flags, const Bytes& init = {}) : len(n), flags(flags) {
    // One aligned page, so that the whole buffer is described by the single pmem entry expected
    // below.
    buf = static_cast<uint8_t*>(aligned_alloc(4096, 4096));
    // A known pattern, so bytes the chip did not write can be recognised afterwards.
    memset(buf, 0xAB, 4096);
    if (!init.empty()) memcpy(buf, init.data(), init.size());
    keslin_dma_pmem pmem[1];
    EXPECT_EQ(keslin_prepare_dma(buf, len, flags, pmem, 1), 1);
    paddr = pmem[0].paddr;
  }
  // Ends the DMA before the buffer is read, and sets done so that the destructor does not end it a
  // second time.
  Bytes finish(size_t n) {
    keslin_finish_dma(buf, len, flags);
    done = true;
    return Bytes(buf, buf + n);
  }
  ~Dma() {
    if (!done) keslin_finish_dma(buf, len, flags);
    free(buf);
  }
  uint8_t* buf;
  size_t len;
  uint32_t flags;
  uint64_t paddr = 0;
  bool done = false;
};

// A given argc replaces the real count, so a test can send a header that disagrees with its
// arguments. Padding to 13 words after the three leading ones gives the 64 bytes the receiver
// requires.
Bytes delivery(std::vector<uint32_t> args, uint32_t cmd = 0x41, int argc = -1) {
  Bytes b;
  put32(&b, 0);  // the leading word
  put32(&b, cmd);
  put32(&b, argc < 0 ? (uint32_t)args.size() : (uint32_t)argc);
  args.resize(13, 0);
  for (uint32_t a : args) put32(&b, a);
  return b;
}

// Splits both addresses into low and high words, in the order on_mbox() joins them again: words 2
// and 3 for the request, 5 and 6 for the reply.
std::vector<uint32_t> vorn_args(uint32_t app, uint32_t params, uint64_t req, uint32_t req_len,
                                uint64_t rsp, uint32_t cap) {
  return {app, params, (uint32_t)req, (uint32_t)(req >> 32), req_len,
          (uint32_t)rsp, (uint32_t)(rsp >> 32), cap};
}

class QivMbox : public QivChip {
 protected:
  void SetUp() override {
    QivChip::SetUp();
    // Opened after the caller, so the delivery's client is the current one, and ask() relies on
    // that without selecting it.
    mbox_ = (handle_t)open(kDelivery, kMboxPort);
    ASSERT_GE(mbox_, 0);
  }
  Answer ask(const Bytes& d) {
    EXPECT_EQ(send(mbox_, d), (long)d.size());
    return take(mbox_);
  }
  handle_t mbox_ = -1;
};

TEST_F(QivMbox, CallsThroughMemory) {
  const Bytes body = cat({0x0A, 0x20}, key(4));
  Dma req(body.size(), KESLIN_DMA_FLAG_TO_DEVICE, body);
  Dma rsp(2048, KESLIN_DMA_FLAG_FROM_DEVICE);
  // The request is 34 bytes: a two-byte field header and the 32-byte secret. Success gives an
  // empty body, so both the reply length and the app status are 0.
  Answer a = ask(delivery(vorn_args(2, 25, req.paddr, (uint32_t)body.size(), rsp.paddr, 2048)));
  ASSERT_EQ(a.bytes.size(), 64u);
  EXPECT_EQ(get32(a.bytes, 0), 0x80000041u);
  EXPECT_EQ(get32(a.bytes, 4), 0u);
  EXPECT_EQ(get32(a.bytes, 8), 2u);
  EXPECT_EQ(get32(a.bytes, 12), 0u) << "empty provisioning reply";
  EXPECT_EQ(get32(a.bytes, 16), 0u);
  EXPECT_NE(state().find("preshared_secret=" + digest(key(4))), std::string::npos);

  // The debug answer: no request, a one-byte reply buffer.
  Dma one(1, KESLIN_DMA_FLAG_FROM_DEVICE);
  a = ask(delivery(vorn_args(0, 19, 0, 0, one.paddr, 1)));
  EXPECT_EQ(get32(a.bytes, 12), 1u);
  // Reads one byte more than the capacity: the first is the debug answer 0, and the second still
  // has the fill pattern, so nothing was written past the end.
  EXPECT_EQ(one.finish(2), (Bytes{0, 0xAB}));
}

// Each case spoils one thing in a call that would otherwise store a secret. With 7 arguments only
// the count is wrong, and the request at offset 4090 runs past its page, since 4090 + 34 is 4124.
TEST_F(QivMbox, BadArgumentsChangeNothing) {
  const Bytes body = cat({0x0A, 0x20}, key(4));
  Dma req(body.size(), KESLIN_DMA_FLAG_TO_DEVICE, body);
  Dma rsp(64, KESLIN_DMA_FLAG_BIDIRECTIONAL);  // the chip would see the 0xAB bytes
  const uint64_t nowhere = 0x1000;
  struct {
    const char* what;
    Bytes d;
  } cases[] = {
      {"63 bytes", Bytes(63, 0)},
      {"4 bytes", Bytes(4, 0)},
      {"another command", delivery(vorn_args(2, 25, req.paddr, 34, rsp.paddr, 64), 0x42)},
      {"7 arguments", delivery(vorn_args(2, 25, req.paddr, 34, rsp.paddr, 64), 0x41, 7)},
      {"request too long", delivery(vorn_args(2, 25, req.paddr, 4081, rsp.paddr, 64))},
      {"capacity too large", delivery(vorn_args(2, 25, req.paddr, 34, rsp.paddr, 4081))},
      {"request not in memory", delivery(vorn_args(2, 25, nowhere, 34, rsp.paddr, 64))},
      {"reply not in memory", delivery(vorn_args(2, 25, req.paddr, 34, nowhere, 64))},
      {"request past its region", delivery(vorn_args(2, 25, req.paddr + 4090, 34, rsp.paddr, 64))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = ask(c.d);
    ASSERT_EQ(a.bytes.size(), 64u);
    EXPECT_EQ(get32(a.bytes, 4), 1u) << "invalid arguments";
    EXPECT_EQ(get32(a.bytes, 8), 0u);
  }
  EXPECT_NE(state().find("preshared_secret=none"), std::string::npos) << state();
  // The counter shows that even the unreachable reply buffer was found before the chip was called.
  EXPECT_NE(state().find("calls=0"), std::string::npos) << state();
  EXPECT_EQ(rsp.finish(4), Bytes(4, 0xAB)) << "no reply written";
}

TEST_F(QivMbox, Faults) {
  Dma rsp(640, KESLIN_DMA_FLAG_FROM_DEVICE);
  // GetState without a request, whose reply is empty outside production. A normal answer would
  // have length 0, so the 641 (640 + 1) and the 2 in the table come from the faults.
  const Bytes d = delivery(vorn_args(1, 0, 0, 0, rsp.paddr, 640));
  struct {
    const char* what;
    const char* fault;
    const char* value;
    bool answered;
    uint32_t status, count, length, app_status;
  } cases[] = {
      {"link down", "qiv.link_down", "1", true, 128, 0, 0, 0},
      {"no answer", "qiv.no_answer", "1", false, 0, 0, 0, 0},
      {"reply length above the capacity", "qiv.malformed", "oversize", true, 0, 2, 641, 0},
      {"three values", "qiv.malformed", "count", true, 0, 3, 0, 0},
      {"forced app status", "qiv.app_status", "9", true, 0, 2, 0, 9},
      {"invalid encoding", "qiv.malformed", "encoding", true, 0, 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->set_fault(c.fault, c.value);
    Answer a = ask(d);
    sim_->clear_fault(c.fault);
    ASSERT_EQ(a.got, c.answered);
    // Without an answer there are no words to compare.
    if (!c.answered) continue;
    EXPECT_EQ(get32(a.bytes, 4), c.status);
    EXPECT_EQ(get32(a.bytes, 8), c.count);
    EXPECT_EQ(get32(a.bytes, 12), c.length);
    EXPECT_EQ(get32(a.bytes, 16), c.app_status);
  }
  sim_->set_fault("qiv.late_ms", "1000");
  EXPECT_FALSE(ask(d).got);
  sim_->clear_fault("qiv.late_ms");
  // Moves time by exactly the 1000 ms delay; the answer still arrives although the fault is
  // already cleared, because its time was fixed when the call was handled.
  sim_->step_ns(1'000'000'000);
  EXPECT_EQ(get32(take(mbox_).bytes, 0), 0x80000041u) << "the late answer";
}

}  // namespace
