// Unit tests of the IPC service layer over the in-process keslin stand-in:
// registration, admission (channel limit, allow-lists, on_connect), channel
// events and the order of channel clean-up.

#include "kipc/kipc_srv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_keslin.h"

// Handle sets and service records live as long as the app; the tests leave
// them behind on purpose. Channel records must all be released.
extern "C" const char *__lsan_default_suppressions() {
  // LeakSanitizer compares each pattern with the functions on the stack of the leaked allocation.
  // Channel records are allocated in port_accept, outside both patterns, so losing one is still
  // reported.
  return "leak:kipc_hset_init\nleak:kipc_add_service\n";
}

namespace {

using testing::ExitedWithCode;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const uuid_t kNormalWorld = {};
const uuid_t kAppA = {{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xa0}};
// Differs from kAppA in the last byte alone, so a comparison that stopped short would let it
// through the list.
const uuid_t kAppB = {{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0}};

const uuid_t *const kOnlyA[] = {&kAppA};
const uuid_t *const kAOrNormalWorld[] = {&kAppA, &kNormalWorld};

// With a count of 0 the list pointer is not read and any peer is admitted.
const kipc_port_acl kOpenAcl = {IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT, 0, nullptr, nullptr};
const kipc_port_acl kAclOnlyA = {IPC_PORT_ALLOW_SECURE_CONNECT, 1, kOnlyA, nullptr};
const kipc_port_acl kAclAOrNs = {IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT, 2, kAOrNormalWorld,
                                 nullptr};

// What the service operations saw, in order, plus their scripted results.
struct Trace {
  std::vector<std::string> ops;
  // A negative value makes on_connect refuse the client; the two results below close the channel
  // when negative.
  int connect_rc = 0;
  int message_rc = 0;
  int unblocked_rc = 0;
  bool give_ctx = true;
  // Only the addresses matter, as distinct contexts. Each accepted connect takes the next one, so
  // a test may use at most eight before it resets the trace.
  int ctx_storage[8] = {};
  int next_ctx = 0;
  std::vector<void *> cleaned;
};
// The callbacks are plain functions without access to the fixture, so SetUp points this at the
// trace of the running test.
Trace *g_trace;

// The fake records the kernel calls; operations go into the same sequence so
// the order of the two can be checked.
void note(const std::string &what) {
  g_trace->ops.push_back(what);
  kfake::state().calls.push_back(kfake::Call{"op:" + what, {}, ""});
}

int on_connect(const kipc_port *, handle_t, const uuid_t *, void **ctx_p) {
  note("connect");
  // The layer has to hand over a cleared context, since a callback may leave it untouched.
  EXPECT_EQ(*ctx_p, nullptr);
  // A refused connect sets no context, so nothing is left for a clean-up that will not run.
  if (g_trace->connect_rc >= 0 && g_trace->give_ctx) *ctx_p = &g_trace->ctx_storage[g_trace->next_ctx++];
  return g_trace->connect_rc;
}
int on_message(const kipc_port *port, handle_t, void *) {
  // The port name is part of the entry, which shows that the layer passed the configuration of the
  // right port.
  note(std::string("message:") + port->name);
  return g_trace->message_rc;
}
void on_disconnect(const kipc_port *, handle_t, void *) { note("disconnect"); }
void on_cleanup(void *ctx) {
  note("cleanup");
  g_trace->cleaned.push_back(ctx);
}
int on_unblocked(const kipc_port *, handle_t, void *) {
  note("unblocked");
  return g_trace->unblocked_rc;
}

const kipc_srv_ops kFullOps = {on_connect, on_message, on_disconnect, on_cleanup, on_unblocked};
// Without on_connect no channel gets a context, and without on_unblocked a send-unblocked event
// closes the channel.
const kipc_srv_ops kMessageOnlyOps = {nullptr, on_message, nullptr, on_cleanup, nullptr};

class KipcSrvTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fake has to be reset before the handle set is created, since the set lives in its state.
    kfake::reset();
    g_trace = &trace_;
    hset_ = kipc_hset_init();
    ASSERT_FALSE(IS_ERR(hset_));
  }

  // Hangs up every channel still open, which releases its record.
  void TearDown() override {
    // The handles are collected first because each hang-up erases an entry from the map that is
    // being walked.
    std::vector<handle_t> open;
    for (auto &[h, e] : kfake::state().hsets[hset_->handle]) {
      // Ports and channels share the set; the handler function behind the cookie tells them apart.
      if (static_cast<kipc_event_handler *>(e.cookie)->proc == chan_event_handler_proc) open.push_back(h);
    }
    for (handle_t h : open) fire(h, IPC_HANDLE_POLL_HUP);
  }

  handle_t port(const char *name) { return kfake::port_handle(name); }
  uint32_t mask_of(handle_t h) {
    const kfake::HsetEntry *e = kfake::hset_entry(hset_->handle, h);
    // The fallback differs from both 0 and all ones, so a port missing from the set fails either
    // mask check.
    return e ? e->mask : 0xdeadu;
  }

  // A client connects and the port's ready event is served; returns the
  // accepted channel (open or already closed again by the layer).
  handle_t connect(const char *port_name, const uuid_t &peer) {
    handle_t p = port(port_name);
    kfake::queue_connection(p, peer);
    // Read before the event, because accepting uses this number up. The caller thus learns the
    // handle even when the layer has closed it by the time fire returns.
    handle_t next = kfake::state().next_handle;
    kfake::fire(hset_->handle, p, IPC_HANDLE_POLL_READY);
    return next;
  }
  bool is_open(handle_t chan) { return kfake::hset_entry(hset_->handle, chan) != nullptr; }
  bool was_closed(handle_t h) {
    auto &c = kfake::state().closed;
    return std::find(c.begin(), c.end(), h) != c.end();
  }
  void fire(handle_t h, uint32_t bits) { kfake::fire(hset_->handle, h, bits); }
  // Kernel calls and operations since the mark, by name.
  std::vector<std::string> sequence_since(size_t mark) {
    std::vector<std::string> out;
    auto &calls = kfake::state().calls;
    for (size_t i = mark; i < calls.size(); i++) {
      const kfake::Call &c = calls[i];
      if (c.name == "hset_ctrl") {
        // Adding, changing and removing entries are the same kernel call; its second argument says
        // which one it was.
        out.push_back(c.args[1] == HSET_DEL ? "hset_del" : c.args[1] == HSET_MOD ? "hset_mod" : "hset_add");
      } else {
        out.push_back(c.name);
      }
    }
    return out;
  }

  Trace trace_;
  kipc_hset *hset_ = nullptr;
};

TEST_F(KipcSrvTest, AddServiceRefusesBadConfigurationWithoutKernelCall) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  // Valid except for the missing on_message, so that alone must cause the refusal.
  const kipc_srv_ops no_message = {on_connect, nullptr, nullptr, nullptr, nullptr};
  struct Case {
    const char *what;
    kipc_hset *hset;
    const kipc_port *ports;
    uint32_t n;
    const kipc_srv_ops *ops;
    std::vector<std::string> lines;
  } cases[] = {
      {"error pointer", static_cast<kipc_hset *>(ERR_PTR(ERR_NO_MEMORY)), ports, 1, &kFullOps,
       {"invalid handle set \\(-5\\)"}},
      {"no handle set", nullptr, ports, 1, &kFullOps, {"required parameter is missing"}},
      {"no ports", hset_, nullptr, 1, &kFullOps, {"required parameter is missing"}},
      {"zero ports", hset_, ports, 0, &kFullOps, {"required parameter is missing"}},
      {"no ops", hset_, ports, 1, nullptr,
       {"Required service specific operations is NULL", "Service operations failed validation"}},
      {"no on_message", hset_, ports, 1, &no_message,
       {"on_message callback is mandatory and cannot be NULL", "Service operations failed validation"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Creating the handle set in SetUp already left calls in the log, which would spoil the check
    // that none was made.
    kfake::state().calls.clear();
    CaptureStderr();
    EXPECT_EQ(kipc_add_service(c.hset, c.ports, c.n, 0, c.ops), ERR_INVALID_ARGS);
    std::string err = GetCapturedStderr();
    for (const std::string &line : c.lines) {
      // The number after the tag is matched as digits only, so the test does not depend on its
      // value.
      EXPECT_TRUE(testing::internal::RE::PartialMatch(err, "kipc-srv: [0-9]+: " + line + "\n")) << err;
    }
    EXPECT_TRUE(kfake::state().calls.empty());
  }
}

TEST_F(KipcSrvTest, PortsAreCreatedWithTheirConfigurationAndArmed) {
  const kipc_port ports[] = {{"com.ostrell.zel.a", 64, 1, &kAclOnlyA, nullptr},
                             {"com.ostrell.zel.b", 4096, 3, &kOpenAcl, nullptr}};
  ASSERT_EQ(kipc_add_service(hset_, ports, 2, 0, &kFullOps), 0);
  auto creates = kfake::calls_of("port_create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].text, "com.ostrell.zel.a");
  // The configuration gives the message size before the queue length, while the kernel call takes
  // them the other way round: 64 and 1 arrive as 1 and 64.
  EXPECT_EQ(creates[0].args, (std::vector<long>{1, 64, IPC_PORT_ALLOW_SECURE_CONNECT}));
  // The second port has other values for both, so settings taken from the wrong entry would show.
  EXPECT_EQ(creates[1].args, (std::vector<long>{3, 4096, IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT}));
  EXPECT_EQ(mask_of(port("com.ostrell.zel.a")), 0xFFFFFFFFu);
  EXPECT_EQ(mask_of(port("com.ostrell.zel.b")), 0xFFFFFFFFu);
}

TEST_F(KipcSrvTest, FailedRegistrationClosesPortsAlreadyCreated) {
  // The missing ACL is found only when the loop reaches the second port, by which time the first
  // one exists.
  const kipc_port no_second_acl[] = {{"a", 16, 1, &kOpenAcl, nullptr}, {"b", 16, 1, nullptr, nullptr}};
  const kipc_port two[] = {{"a", 16, 1, &kOpenAcl, nullptr}, {"b", 16, 1, &kOpenAcl, nullptr}};
  struct Case {
    const char *what;
    const kipc_port *ports;
    std::string script_call;
    long script_rc;  // applied to the call for the second port
    int want;
    std::string line;
  } cases[] = {
      {"second port without ACL", no_second_acl, "", 0, ERR_INVALID_ARGS, "ACL is required to create port"},
      {"create fails", two, "port_create", ERR_ALREADY_EXISTS, ERR_ALREADY_EXISTS, "failed \\(-14\\) to create port"},
      {"register fails", two, "hset_ctrl", ERR_NO_MEMORY, ERR_NO_MEMORY, "failed \\(-5\\) to register port"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty fake, since the ports of all cases share the names a and b. The
    // reset drops the old handle set too, so a new one is made.
    kfake::reset();
    hset_ = kipc_hset_init();
    // The last argument lets one call pass, so the first port succeeds and the second one fails.
    if (!c.script_call.empty()) kfake::script(c.script_call, c.script_rc, 1);
    CaptureStderr();
    int rc = kipc_add_service(hset_, c.ports, 2, 0, &kFullOps);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(rc, c.want);
    EXPECT_TRUE(testing::internal::RE::PartialMatch(err, "kipc-srv: [0-9]+: " + c.line + "\n")) << err;
    // The first port was created and is closed again; nothing stays in the set.
    auto closes = kfake::calls_of("close");
    // A port that fails to register already has a handle and is closed along with the first, which
    // makes two. In the other cases the second port never came to exist, so there is one close.
    ASSERT_EQ(closes.size(), c.script_call == "hset_ctrl" ? 2u : 1u);
    EXPECT_TRUE(kfake::state().ports.empty());
    EXPECT_TRUE(kfake::state().hsets[hset_->handle].empty());
  }
}

TEST_F(KipcSrvTest, CloseFailingDuringCleanupAborts) {
  const kipc_port ports[] = {{"a", 16, 1, &kOpenAcl, nullptr}, {"b", 16, 1, nullptr, nullptr}};
  // The second port has no ACL, so registration goes to its clean-up, and closing the first port
  // is what fails there.
  kfake::script("close", ERR_BAD_HANDLE);
  // The statement runs in a child process, so neither the port nor the exit touches this one.
  EXPECT_EXIT(kipc_add_service(hset_, ports, 2, 0, &kFullOps), ExitedWithCode(127),
              "Assert fail: rc == 0 \\(kipc_srv: kipc_add_service: [0-9]+\\)");
}

TEST_F(KipcSrvTest, ChannelLimitSilencesPortsAndClosingRearmsThem) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  // The limit of 3 lets the test see the ports stay armed at counts 1 and 2 and go silent at 3.
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 3, &kFullOps), 0);
  handle_t p = port("p");
  handle_t c1 = connect("p", kAppA);
  EXPECT_EQ(mask_of(p), 0xFFFFFFFFu);
  handle_t c2 = connect("p", kAppA);
  EXPECT_EQ(mask_of(p), 0xFFFFFFFFu);
  handle_t c3 = connect("p", kAppB);
  EXPECT_TRUE(is_open(c1) && is_open(c2) && is_open(c3));
  EXPECT_EQ(mask_of(p), 0u) << "the third channel stops acceptance";

  // A fourth client waits in the kernel, unaccepted, while the port is silent.
  kfake::queue_connection(p, kAppA);
  // Closing any of the three is enough. The count is still 3 when the layer tests the limit, so
  // the port is armed again and the count then falls to 2.
  fire(c2, IPC_HANDLE_POLL_HUP);
  EXPECT_FALSE(is_open(c2));
  EXPECT_EQ(mask_of(p), 0xFFFFFFFFu);
  const kfake::HsetEntry *e = kfake::hset_entry(hset_->handle, p);
  ASSERT_NE(e, nullptr);
  // This client was queued by hand, so its handle is predicted here in the way connect does it.
  handle_t c4 = kfake::state().next_handle;
  fire(p, IPC_HANDLE_POLL_READY);
  EXPECT_TRUE(is_open(c4));
  // The count is back at 3, which masks the port once more.
  EXPECT_EQ(mask_of(p), 0u);
}

TEST_F(KipcSrvTest, LimitCountsChannelsOfAllPorts) {
  const kipc_port ports[] = {{"a", 16, 1, &kOpenAcl, nullptr}, {"b", 16, 1, &kOpenAcl, nullptr}};
  // With a limit of 1 a single channel fills the whole service, whichever port it came in on.
  ASSERT_EQ(kipc_add_service(hset_, ports, 2, 1, &kFullOps), 0);
  handle_t c = connect("b", kAppA);
  EXPECT_TRUE(is_open(c));
  // Port a never had a client, yet it is masked too, because the limit belongs to the service.
  EXPECT_EQ(mask_of(port("a")), 0u);
  EXPECT_EQ(mask_of(port("b")), 0u);
  fire(c, IPC_HANDLE_POLL_HUP);
  EXPECT_EQ(mask_of(port("a")), 0xFFFFFFFFu);
  EXPECT_EQ(mask_of(port("b")), 0xFFFFFFFFu);
}

TEST_F(KipcSrvTest, ReadyWhileFullAcceptsAndClosesAtOnce) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 1, &kFullOps), 0);
  handle_t c1 = connect("p", kAppA);
  trace_.ops.clear();
  CaptureStderr();
  // The port is masked by now, but the event is delivered to its handler all the same, which
  // exercises the limit check after the accept.
  handle_t c2 = connect("p", kAppA);
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::PartialMatch(err, "^kipc-srv: [0-9]+: too many channels for port p\n$")) << err;
  EXPECT_TRUE(was_closed(c2));
  EXPECT_TRUE(trace_.ops.empty()) << "no operation runs for a refused client";
  // Still exactly one channel: closing it re-arms the port.
  fire(c1, IPC_HANDLE_POLL_HUP);
  EXPECT_EQ(mask_of(port("p")), 0xFFFFFFFFu);
}

TEST_F(KipcSrvTest, AllowListAdmitsOnlyListedIdentities) {
  // Three ports of one service with different lists show that each accept uses the list of its own
  // port.
  const kipc_port ports[] = {{"only-a", 16, 1, &kAclOnlyA, nullptr},
                             {"a-or-ns", 16, 1, &kAclAOrNs, nullptr},
                             {"open", 16, 1, &kOpenAcl, nullptr}};
  // No limit, because the admitted channels stay open from case to case and must not fill the
  // service.
  ASSERT_EQ(kipc_add_service(hset_, ports, 3, 0, &kFullOps), 0);
  struct Case {
    const char *port;
    const uuid_t *peer;
    bool admitted;
  } cases[] = {
      {"only-a", &kAppA, true},   {"only-a", &kAppB, false}, {"only-a", &kNormalWorld, false},
      {"a-or-ns", &kAppA, true},  {"a-or-ns", &kAppB, false}, {"a-or-ns", &kNormalWorld, true},
      {"open", &kAppB, true},     {"open", &kNormalWorld, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.port) + (c.admitted ? " admits" : " refuses"));
    trace_.ops.clear();
    CaptureStderr();
    handle_t chan = connect(c.port, *c.peer);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(is_open(chan), c.admitted);
    EXPECT_EQ(was_closed(chan), !c.admitted);
    EXPECT_EQ(trace_.ops, c.admitted ? std::vector<std::string>{"connect"} : std::vector<std::string>{});
    if (!c.admitted) {
      // The tag with its colon and space is 10 characters long. The text from there to the next
      // colon is copied from the output itself, so all but the number is compared exactly and a
      // further line would fail.
      EXPECT_EQ(err, "kipc-srv: " + err.substr(10, err.find(':', 10) - 10) + ": access denied on port " + c.port + "\n");
    }
  }
}

TEST_F(KipcSrvTest, RefusedConnectLeavesCountAndSkipsCleanup) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  // With a limit of 1, counting the refused client by mistake would already mask the port.
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 1, &kFullOps), 0);
  trace_.connect_rc = ERR_ACCESS_DENIED;
  CaptureStderr();
  handle_t c = connect("p", kAppA);
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::PartialMatch(err, "kipc-srv: [0-9]+: on_connect failed \\(-43\\) on port p\n"));
  EXPECT_TRUE(was_closed(c));
  EXPECT_FALSE(is_open(c));
  // The callback refused before storing a context, so there is nothing to release.
  EXPECT_TRUE(trace_.cleaned.empty());
  EXPECT_EQ(mask_of(port("p")), 0xFFFFFFFFu) << "a refused channel does not count";
  trace_.connect_rc = 0;
  handle_t c2 = connect("p", kAppA);
  EXPECT_TRUE(is_open(c2));
  // The accepted client does count and fills the only place.
  EXPECT_EQ(mask_of(port("p")), 0u);
}

TEST_F(KipcSrvTest, PerConnectionFailuresCostOnlyThatConnection) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 0, &kFullOps), 0);
  handle_t p = port("p");

  kfake::script("accept", ERR_NO_MSG);
  CaptureStderr();
  // The accept is scripted to fail, so no client has to be queued.
  fire(p, IPC_HANDLE_POLL_READY);
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::PartialMatch(err, "kipc-srv: [0-9]+: failed \\(-4\\) to accept on port p\n"));
  // A failed accept yields no handle, so there must be nothing to close.
  EXPECT_EQ(kfake::count_calls("close"), 0);

  // The port is already registered, so the next such call is the one that adds the new channel.
  kfake::script("hset_ctrl", ERR_NO_RESOURCES);
  CaptureStderr();
  handle_t c = connect("p", kAppA);
  err = GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::PartialMatch(err, "kipc-srv: [0-9]+: failed \\(-41\\) to add chan to hset\n"));
  EXPECT_TRUE(was_closed(c));
  // The channel is added to the set before on_connect is called, so the callback must not have
  // run.
  EXPECT_TRUE(trace_.ops.empty());

  // The scripted failure is used up, and the same port goes on serving new clients.
  handle_t ok = connect("p", kAppA);
  EXPECT_TRUE(is_open(ok));
}

TEST_F(KipcSrvTest, FailedMessageClosesChannelInOrder) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  // With a limit of 1 the service is full, so the close also has to arm the port, which puts that
  // step into the sequence.
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 1, &kFullOps), 0);
  handle_t c = connect("p", kAppA);
  // The first accepted connect of a test takes the first slot.
  void *ctx = &trace_.ctx_storage[0];
  trace_.message_rc = ERR_NOT_VALID;
  size_t mark = kfake::state().calls.size();
  CaptureStderr();
  // The hang-up is set as well, to show that a failed message returns before that branch is
  // reached.
  fire(c, IPC_HANDLE_POLL_MSG | IPC_HANDLE_POLL_HUP);
  std::string err = GetCapturedStderr();
  char want[96];
  snprintf(want, sizeof(want), "kipc-srv: [0-9]+: failed \\(-7\\) to handle event on channel %d\n", c);
  EXPECT_TRUE(testing::internal::RE::PartialMatch(err, want)) << err;
  // No on_disconnect after a failed message; the ports are re-armed before
  // the handle closes and the context is released last.
  EXPECT_EQ(sequence_since(mark),
            (std::vector<std::string>{"op:message:p", "hset_del", "hset_mod", "close", "op:cleanup"}));
  EXPECT_EQ(trace_.cleaned, std::vector<void *>{ctx});
  EXPECT_EQ(kfake::calls_of("close").back().args[0], c);
}

TEST_F(KipcSrvTest, MessageIsServedBeforeHangUp) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  // Without a limit the ports are never masked, so no change of a mask appears between the removal
  // and the close.
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 0, &kFullOps), 0);
  handle_t c = connect("p", kAppA);
  trace_.ops.clear();
  size_t mark = kfake::state().calls.size();
  fire(c, IPC_HANDLE_POLL_MSG | IPC_HANDLE_POLL_HUP);
  EXPECT_EQ(sequence_since(mark),
            (std::vector<std::string>{"op:message:p", "op:disconnect", "hset_del", "close", "op:cleanup"}));
}

TEST_F(KipcSrvTest, ChannelStaysOpenAfterSuccessfulMessage) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 0, &kFullOps), 0);
  handle_t c = connect("p", kAppA);
  trace_.message_rc = 12;  // e.g. the byte count of a reply
  fire(c, IPC_HANDLE_POLL_MSG);
  // The second message shows that a positive result left the channel registered.
  fire(c, IPC_HANDLE_POLL_MSG);
  EXPECT_TRUE(is_open(c));
  EXPECT_EQ(trace_.ops, (std::vector<std::string>{"connect", "message:p", "message:p"}));
}

TEST_F(KipcSrvTest, NullContextIsNotCleanedUp) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  struct Case {
    const char *what;
    const kipc_srv_ops *ops;
    bool give_ctx;
  } cases[] = {{"without on_connect", &kMessageOnlyOps, true}, {"on_connect leaves it NULL", &kFullOps, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kfake::reset();
    hset_ = kipc_hset_init();
    // Assigning keeps the object at its address, so g_trace stays valid.
    trace_ = Trace();
    trace_.give_ctx = c.give_ctx;
    ASSERT_EQ(kipc_add_service(hset_, ports, 1, 0, c.ops), 0);
    handle_t chan = connect("p", kAppA);
    // The hang-up also frees the record before the next case resets the fake; after that, TearDown
    // could no longer find it.
    fire(chan, IPC_HANDLE_POLL_HUP);
    EXPECT_TRUE(was_closed(chan));
    EXPECT_TRUE(trace_.cleaned.empty());
  }
}

TEST_F(KipcSrvTest, SendUnblocked) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  // Without a handler the channel is closed.
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 0, &kMessageOnlyOps), 0);
  handle_t c = connect("p", kAppA);
  CaptureStderr();
  fire(c, IPC_HANDLE_POLL_SEND_UNBLOCKED);
  std::string err = GetCapturedStderr();
  char want[96];
  snprintf(want, sizeof(want), "kipc-srv: [0-9]+: send-unblocking not handled for channel %d\n", c);
  EXPECT_TRUE(testing::internal::RE::PartialMatch(err, want)) << err;
  EXPECT_TRUE(was_closed(c));

  // With one, its result decides.
  const kipc_port ports2[] = {{"q", 16, 1, &kOpenAcl, nullptr}};
  ASSERT_EQ(kipc_add_service(hset_, ports2, 1, 0, &kFullOps), 0);
  handle_t d = connect("q", kAppA);
  fire(d, IPC_HANDLE_POLL_SEND_UNBLOCKED);
  // The scripted result is still 0 here, which keeps the channel open for the failing call below.
  EXPECT_TRUE(is_open(d));
  trace_.unblocked_rc = ERR_BUSY;
  CaptureStderr();
  fire(d, IPC_HANDLE_POLL_SEND_UNBLOCKED);
  err = GetCapturedStderr();
  snprintf(want, sizeof(want), "kipc-srv: [0-9]+: failed \\(-33\\) to handle event on channel %d\n", d);
  EXPECT_TRUE(testing::internal::RE::PartialMatch(err, want)) << err;
  EXPECT_TRUE(was_closed(d));
  // Only the second service appears here. The first has no on_connect, and its channel had no
  // context, so closing it ran no clean-up.
  EXPECT_EQ(trace_.ops, (std::vector<std::string>{"connect", "unblocked", "unblocked", "cleanup"}));
}

TEST_F(KipcSrvTest, FatalEventsAbort) {
  const kipc_port ports[] = {{"p", 16, 1, &kOpenAcl, nullptr}};
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 0, &kFullOps), 0);
  handle_t p = port("p");
  handle_t c = connect("p", kAppA);
  const kfake::HsetEntry *pe = kfake::hset_entry(hset_->handle, p);
  const kfake::HsetEntry *ce = kfake::hset_entry(hset_->handle, c);
  // Calls the handler directly, since an event with a handle that differs from the registered one
  // could not be looked up in the set.
  auto call = [](const kfake::HsetEntry *e, handle_t h, uint32_t bits) {
    auto *handler = static_cast<kipc_event_handler *>(e->cookie);
    uevent ev = {h, bits, e->cookie};
    handler->proc(&ev, handler->priv);
  };
  // A port expects nothing but the ready bit, so a message bit ends the process.
  EXPECT_EXIT(call(pe, p, IPC_HANDLE_POLL_MSG), ExitedWithCode(127),
              "libkipc: [0-9]+: error event \\(0x8\\) for port");
  // The event itself is valid, so it passes the error check and fails on the handle comparison.
  EXPECT_EXIT(call(pe, p + 100, IPC_HANDLE_POLL_READY), ExitedWithCode(127),
              "Assert fail: port->handle == ev->handle \\(kipc_srv: port_event_handler_proc: [0-9]+\\)");
  EXPECT_EXIT(call(ce, c, IPC_HANDLE_POLL_READY), ExitedWithCode(127),
              "libkipc: [0-9]+: error event \\(0x1\\) for chan");
  EXPECT_EXIT(call(ce, c + 100, IPC_HANDLE_POLL_MSG), ExitedWithCode(127),
              "Assert fail: ev->handle == chan->handle \\(kipc_srv: chan_event_handler_proc: [0-9]+\\)");
  kfake::script("hset_ctrl", ERR_NOT_FOUND);
  // The hang-up reaches the removal from the set, which the script makes fail, so the process ends
  // before the record is unlinked or freed.
  EXPECT_EXIT(call(ce, c, IPC_HANDLE_POLL_HUP), ExitedWithCode(127),
              "kipc-srv: [0-9]+: hset_remove_entry failed \\(-2\\)");
  // The channel is still open in this process, and a leftover script would make the hang-up in
  // TearDown fail in the same way.
  kfake::state().script.clear();  // only the child consumed it
}

TEST_F(KipcSrvTest, ServesThroughTheEventLoop) {
  const kipc_port ports[] = {{"p", 16, 1, &kAclOnlyA, nullptr}};
  ASSERT_EQ(kipc_add_service(hset_, ports, 1, 0, &kFullOps), 0);
  handle_t p = port("p");
  kfake::queue_connection(p, kAppA);
  // The channel does not exist yet, so its handle is predicted to queue its events behind the
  // ready event of the port.
  handle_t c = kfake::state().next_handle;
  kfake::queue_event(p, IPC_HANDLE_POLL_READY);
  kfake::queue_event(c, IPC_HANDLE_POLL_MSG);
  kfake::queue_event(c, IPC_HANDLE_POLL_HUP);
  // The loop ends only when the wait fails, which the fake does with this code once the queued
  // events are used up.
  EXPECT_EQ(kipc_run_event_loop(hset_), ERR_CANCELLED);
  EXPECT_EQ(trace_.ops, (std::vector<std::string>{"connect", "message:p", "disconnect", "cleanup"}));
}

}  // namespace
