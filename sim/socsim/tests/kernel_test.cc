// The kernel's semantics, through the shim and the control socket of a
// spawned simulator. Most cases hold two or more attached clients in this
// process and switch between them; the launching cases run socsim_testapp
// (host, or the ARM builds under qemu when SOCSIM_APP_DIR_* are set).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "keslin/mmio.h"
#include "keslin/shim.h"
#include "keslin/syscalls.h"
#include "socsim/client.h"
#include "fdmsg.h"
#include "wire.h"

using socsim::Cpu;
using socsim::client::Client;
using socsim::client::make_uuid;
using socsim::client::Sim;

namespace {

// An event mask with every bit set, for handle-set entries that should report whatever happens.
constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr uint32_t kBoth = IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT;

// A profile with the test block, a memory window and the test app.
const char* kProfile = R"({
  "values": {"socsim.test_service": "1"},
  "memories": [{"name": "mem0", "size": 4096, "paddr": "0x10000000", "hex": "efbeadde"}],
  "devices": [{"name": "testdev0", "model": "testdev", "cpu": "zel", "size": 4096}],
  "apps": [
    {"name": "dev-user", "binary": "sim/socsim_testapp", "cpu": "zel", "autostart": false,
     "uuid": "11111111-2222-3333-4444-555555555555",
     "windows": [{"id": 1, "device": "testdev0"}, {"id": 2, "memory": "mem0", "access": "r"}]},
    {"name": "print-zel", "binary": "sim/socsim_testapp", "cpu": "zel", "autostart": false,
     "args": ["print"]},
    {"name": "abort-main", "binary": "sim/socsim_testapp", "cpu": "main", "autostart": false,
     "args": ["abort"]},
    {"name": "exit-zel", "binary": "sim/socsim_testapp", "cpu": "zel", "autostart": false,
     "args": ["exit127"]},
    {"name": "echo-main", "binary": "sim/socsim_testapp", "cpu": "main", "autostart": false,
     "args": ["echo", "test.echo"]},
    {"name": "mmio-zel", "binary": "sim/socsim_testapp", "cpu": "zel", "autostart": false,
     "args": ["mmio"], "windows": [{"id": 1, "device": "testdev0"},
                                   {"id": 2, "memory": "mem0", "access": "r"}]},
    {"name": "memref-zel", "binary": "sim/socsim_testapp", "cpu": "zel", "autostart": false,
     "args": ["memref", "socsim.test.echo"]},
    {"name": "control-main", "binary": "sim/socsim_testapp", "cpu": "main", "autostart": false,
     "args": ["control"]},
    {"name": "absent", "binary": "sim/no_such_app", "cpu": "main", "autostart": false}
  ]
})";

// The scale sets how fast virtual time runs against real time: 1.0 keeps pace with it, 0.0 freezes
// it until a test steps it, and large values make long waits short.
std::unique_ptr<Sim> start_sim(double scale = 1.0) {
  return Sim::start({.profile_json = kProfile, .clock_scale = scale});
}

// Sends one buffer without handles and returns the byte count or a negative error. An empty string
// is a valid message: it returns 0 and still takes a queue slot.
long send_str(handle_t h, const std::string& s) {
  ipc_iovec_t iov = {const_cast<char*>(s.data()), s.size()};
  ipc_msg_t msg = {1, &iov, 0, nullptr};
  return keslin_send_msg(h, &msg);
}

// Gets, reads and releases the next message.
std::string recv_str(handle_t h) {
  // Does not wait. With an empty queue it returns a marker text that no test expects, so a caller
  // must know that the message is there or wait for it first.
  ipc_msg_info_t info;
  if (keslin_get_msg(h, &info) != 0) return "<no message>";
  std::string s(info.len, '\0');
  ipc_iovec_t iov = {s.data(), s.size()};
  ipc_msg_t msg = {1, &iov, 0, nullptr};
  long n = keslin_read_msg(h, info.id, 0, &msg);
  // Released before the read's result is looked at, so a failed read does not keep the queue slot
  // taken.
  EXPECT_EQ(keslin_put_msg(h, info.id), 0);
  if (n < 0) return "<read failed>";
  s.resize(static_cast<size_t>(n));
  return s;
}

// The wait's result goes to *rc and the event is returned; the event means something only when *rc
// is 0. The timeout is in virtual milliseconds, and 0 just polls.
uevent wait_for(handle_t h, uint32_t timeout_ms, long* rc) {
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  *rc = keslin_wait(h, &ev, timeout_ms);
  return ev;
}

// A server and a client on one CPU with a connected channel between them.
struct Pair {
  // Declared first and so destroyed last: both clients are gone before the simulator they are
  // attached to.
  std::unique_ptr<Sim> sim;
  std::unique_ptr<Client> server, client;
  handle_t port = 0, srv_chan = 0, cli_chan = 0;
  socsim::Uuid client_uuid = make_uuid(0x40);

  // Both clients live in this process, and use() picks the one the next keslin calls act for. The
  // port must exist before the connect, which does not wait for it. The connect returns with the
  // channel still pending, so one thread can then accept it as the server. Tests inherit the
  // server as the current client.
  explicit Pair(uint32_t queue_len = 4, uint32_t max_msg = 64) {
    sim = start_sim();
    // The third argument is empty, so the client has no app's windows; the fourth is the name by
    // which fault switches such as "kernel.send_rewrite.client" find it.
    server = sim->attach(Cpu::kZel, make_uuid(0x10), "", "server");
    client = sim->attach(Cpu::kZel, client_uuid, "", "client");
    server->use();
    port = static_cast<handle_t>(keslin_port_create("t.port", queue_len, max_msg, kBoth));
    client->use();
    cli_chan = static_cast<handle_t>(keslin_connect("t.port", 0));
    server->use();
    uuid_t peer;
    srv_chan = static_cast<handle_t>(keslin_accept(port, &peer));
  }
};

TEST(Kernel, HandlesStartAtOneAndChannelCarriesMessagesBothWays) {
  Pair p;
  EXPECT_GE(p.port, 1);
  EXPECT_GE(p.cli_chan, 1);
  ASSERT_GE(p.srv_chan, 1);
  p.client->use();
  EXPECT_EQ(send_str(p.cli_chan, "ping"), 4);
  p.server->use();
  long rc;
  uevent ev = wait_for(p.srv_chan, 1000, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ev.event, IPC_HANDLE_POLL_MSG);
  EXPECT_EQ(recv_str(p.srv_chan), "ping");
  EXPECT_EQ(send_str(p.srv_chan, "pong"), 4);
  p.client->use();
  // Needs no wait: a message is in the peer's queue by the time the send returns.
  EXPECT_EQ(recv_str(p.cli_chan), "pong");
}

TEST(Kernel, HandleSetIsLevelTriggeredAndMaskZeroSilences) {
  Pair p;
  p.server->use();
  handle_t hs = static_cast<handle_t>(keslin_handle_set_create());
  int cookie = 0;
  // The cookie is an address that comes back unchanged with the event, so comparing pointers shows
  // which entry was reported.
  uevent add = {p.srv_chan, kAll, &cookie};
  ASSERT_EQ(keslin_handle_set_ctrl(hs, HSET_ADD, &add), 0);
  // A handle can be in a set only once; a repeated add is refused and the first entry stays in
  // force.
  EXPECT_EQ(keslin_handle_set_ctrl(hs, HSET_ADD, &add), ERR_ALREADY_EXISTS);
  p.client->use();
  send_str(p.cli_chan, "a");
  p.server->use();
  long rc;
  for (int i = 0; i < 3; ++i) {  // reported on every wait until consumed
    SCOPED_TRACE(i);
    uevent ev = wait_for(hs, 0, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ev.handle, p.srv_chan);
    EXPECT_EQ(ev.event, IPC_HANDLE_POLL_MSG);
    EXPECT_EQ(ev.cookie, &cookie);
  }
  // The unread message is still queued here, so a timeout can only come from the zero mask.
  uevent mod = {p.srv_chan, 0, &cookie};
  ASSERT_EQ(keslin_handle_set_ctrl(hs, HSET_MOD, &mod), 0);
  wait_for(hs, 0, &rc);
  EXPECT_EQ(rc, ERR_TIMED_OUT);  // in the set, never reported
  mod.event = kAll;
  ASSERT_EQ(keslin_handle_set_ctrl(hs, HSET_MOD, &mod), 0);
  uevent ev = wait_for(hs, 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ev.event, IPC_HANDLE_POLL_MSG);  // re-arming reports what waits
  EXPECT_EQ(recv_str(p.srv_chan), "a");
  wait_for(hs, 0, &rc);
  EXPECT_EQ(rc, ERR_TIMED_OUT);  // consumed
}

TEST(Kernel, PendingConnectionShowsReadyUntilAcceptedAndCloseLeavesSets) {
  auto sim = start_sim();
  auto server = sim->attach(Cpu::kMain, make_uuid(1));
  auto client = sim->attach(Cpu::kMain, make_uuid(2));
  server->use();
  handle_t port = static_cast<handle_t>(keslin_port_create("p", 2, 16, kBoth));
  handle_t hs = static_cast<handle_t>(keslin_handle_set_create());
  uevent add = {port, kAll, nullptr};
  ASSERT_EQ(keslin_handle_set_ctrl(hs, HSET_ADD, &add), 0);
  long rc;
  // A set with a quiet member times out, while a set with no members at all gives ERR_NOT_FOUND,
  // as the end of this test shows.
  wait_for(hs, 0, &rc);
  EXPECT_EQ(rc, ERR_TIMED_OUT);
  client->use();
  // The client has its channel before anyone accepts. Until then the port itself reports READY,
  // and waiting on it does not use that up, which the two rounds below check.
  ASSERT_GE(keslin_connect("p", 0), 1);
  server->use();
  for (int i = 0; i < 2; ++i) {
    uevent ev = wait_for(hs, 0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ev.event, IPC_HANDLE_POLL_READY);
  }
  uuid_t peer;
  EXPECT_GE(keslin_accept(port, &peer), 1);
  wait_for(hs, 0, &rc);
  EXPECT_EQ(rc, ERR_TIMED_OUT);
  EXPECT_EQ(keslin_accept(port, &peer), ERR_NO_MSG);
  // Closing the port takes it out of the set; the set is then empty.
  ASSERT_EQ(keslin_close(port), 0);
  wait_for(hs, 0, &rc);
  EXPECT_EQ(rc, ERR_NOT_FOUND);
  // The handle died with the close, so even removing it from the set is an error about the handle
  // and not about the set.
  uevent del = {port, 0, nullptr};
  EXPECT_EQ(keslin_handle_set_ctrl(hs, HSET_DEL, &del), ERR_BAD_HANDLE);
}

TEST(Kernel, ConnectWaitsForThePortOnlyWithFlagOne) {
  auto sim = start_sim();
  auto server = sim->attach(Cpu::kZel, make_uuid(1));
  auto client = sim->attach(Cpu::kZel, make_uuid(2));
  client->use();
  EXPECT_EQ(keslin_connect("late.port", 0), ERR_NOT_FOUND);
  // Interrupts and ports are opened by the same call; a name that is neither gives the same error.
  EXPECT_EQ(keslin_connect("no_such_irq", 0), ERR_NOT_FOUND);
  // The connect blocks, so it runs on a thread that selects the client itself, leaving this thread
  // free to act as the server.
  auto waiter = std::async(std::launch::async, [&] {
    client->use();
    return keslin_connect("late.port", IPC_CONNECT_WAIT_FOR_PORT);
  });
  // 150 real milliseconds without a result show that the call is waiting; without the flag it
  // failed at once above.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  server->use();
  ASSERT_GE(keslin_port_create("late.port", 1, 16, kBoth), 1);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The port's creation alone ends the wait: the server never accepts in this test.
  EXPECT_GE(waiter.get(), 1);
  // Namespaces are per CPU.
  auto other = sim->attach(Cpu::kMain, make_uuid(3));
  EXPECT_EQ(keslin_connect("late.port", 0), ERR_NOT_FOUND);
}

TEST(Kernel, AdmissionFlagsAndPeerIdentity) {
  auto sim = start_sim();
  auto server = sim->attach(Cpu::kMain, make_uuid(1));
  auto secure = sim->attach(Cpu::kMain, make_uuid(0x70));
  auto ns = sim->attach_normal_world(Cpu::kMain);
  struct Case {
    // Every combination of the two admission flags, with who may connect under each. Flags 0 make
    // a port that nobody can reach.
    uint32_t flags;
    bool secure_ok, ns_ok;
  } cases[] = {{IPC_PORT_ALLOW_SECURE_CONNECT, true, false},
               {IPC_PORT_ALLOW_NS_CONNECT, false, true},
               {kBoth, true, true},
               {0, false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Each case gets a name of its own, adm.0 to adm.3, because the ports of earlier cases stay
    // open.
    std::string name = "adm." + std::to_string(n++);
    server->use();
    handle_t port = static_cast<handle_t>(keslin_port_create(name.c_str(), 1, 16, c.flags));
    ASSERT_GE(port, 1);
    for (auto [who, ok, expect_uuid] :
         {std::tuple{secure.get(), c.secure_ok, make_uuid(0x70)},
          std::tuple{ns.get(), c.ns_ok, socsim::Uuid{}}}) {
      // Selected again on every round, since a successful round ends with the server as the
      // current client.
      who->use();
      long ch = keslin_connect(name.c_str(), 0);
      if (!ok) {
        EXPECT_EQ(ch, ERR_ACCESS_DENIED);
        continue;
      }
      ASSERT_GE(ch, 1);
      server->use();
      uuid_t peer;
      // Filled with a pattern first: the normal world's identity is all zeros, and a buffer that
      // merely started as zeros would pass without the kernel writing it.
      memset(&peer, 0xAA, sizeof peer);
      ASSERT_GE(keslin_accept(port, &peer), 1);
      EXPECT_EQ(0, memcmp(peer.bytes, expect_uuid.data(), 16));
    }
  }
}

TEST(Kernel, SendEnforcesMaxSizeAndQueueLengthThenUnblocks) {
  Pair p(/*queue_len=*/2, /*max_msg=*/8);
  p.client->use();
  // The refused 9-byte message takes no slot. The 8-byte one and the empty one then fill both
  // slots, so "c" finds the queue full.
  EXPECT_EQ(send_str(p.cli_chan, std::string(9, 'x')), ERR_TOO_BIG);
  EXPECT_EQ(send_str(p.cli_chan, std::string(8, 'x')), 8);
  EXPECT_EQ(send_str(p.cli_chan, ""), 0);
  EXPECT_EQ(send_str(p.cli_chan, "c"), ERR_NOT_ENOUGH_BUFFER);
  long rc;
  wait_for(p.cli_chan, 0, &rc);
  EXPECT_EQ(rc, ERR_TIMED_OUT);
  p.server->use();
  ipc_msg_info_t info;
  // Getting a message only hands it out. Its slot stays taken until the put, so the client's next
  // send still fails.
  ASSERT_EQ(keslin_get_msg(p.srv_chan, &info), 0);
  EXPECT_EQ(info.len, 8u);
  p.client->use();
  EXPECT_EQ(send_str(p.cli_chan, "c"), ERR_NOT_ENOUGH_BUFFER);  // got is not released
  p.server->use();
  ASSERT_EQ(keslin_put_msg(p.srv_chan, info.id), 0);
  // The id dies with the first put; a second put must not free another slot.
  EXPECT_EQ(keslin_put_msg(p.srv_chan, info.id), ERR_INVALID_ARGS);
  p.client->use();
  // Only a sender that was refused for a full queue is told of the free slot, and this client was.
  uevent ev = wait_for(p.cli_chan, 1000, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ev.event, IPC_HANDLE_POLL_SEND_UNBLOCKED);
  wait_for(p.cli_chan, 0, &rc);
  EXPECT_EQ(rc, ERR_TIMED_OUT);  // reported once
  EXPECT_EQ(send_str(p.cli_chan, "c"), 1);
}

// The send-rewrite switch: the next message of the app (or the next on a
// channel of the named port) reaches the peer cut or padded and patched, the
// sender sees its own length, and the one after goes as sent.
TEST(Kernel, SendRewriteChangesOneMessageOnTheWay) {
  Pair p;
  // One message from `from` to `to`: the send's result and what arrived.
  auto pass = [&](Client* from, handle_t fh, Client* to, handle_t th, long* rc) {
    // Selects each side in turn and leaves `to` as the current client. The send's result goes out
    // through rc, because the sender's view and the receiver's are checked apart.
    from->use();
    *rc = send_str(fh, "ping");
    to->use();
    return recv_str(th);
  };
  // The value is the new length, then offset:hex pieces. For "6,0:41,4:5a5a", "ping" grows to 6
  // bytes, byte 0 becomes 'A' and bytes 4 and 5 become "ZZ", giving "AingZZ". "2,1:49,3:41" cuts
  // to "pi" and puts 'I' at 1, giving "pI".
  struct Case {
    const char* sw;
    const char* value;
    bool from_server;
    const char* want;
  } cases[] = {
      {"kernel.send_rewrite.client", "6,0:41,4:5a5a", false, "AingZZ"},
      {"kernel.send_rewrite.client", "2,1:49,3:41", false, "pI"},  // the piece past 2 is skipped
      {"kernel.send_rewrite.server.t.port", "0x5,4:21", true, "ping!"},
      {"kernel.send_rewrite.client", "0", false, ""},
      {"kernel.send_rewrite.client", "x", false, "ping"},  // does not parse: cleared, as sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    p.sim->set_fault(c.sw, c.value);
    Client* from = c.from_server ? p.server.get() : p.client.get();
    Client* to = c.from_server ? p.client.get() : p.server.get();
    handle_t fh = c.from_server ? p.srv_chan : p.cli_chan;
    handle_t th = c.from_server ? p.cli_chan : p.srv_chan;
    long rc;
    EXPECT_EQ(pass(from, fh, to, th, &rc), c.want);
    // The sender is told 4, the length it passed, even where the peer received 6, 5, 2 or 0 bytes.
    EXPECT_EQ(rc, 4);
    // The switch was used up by the first message, or cleared when it did not parse, so this one
    // arrives as sent and the next case starts clean.
    EXPECT_EQ(pass(from, fh, to, th, &rc), "ping");
  }
  // Past the channel's limit the send fails, and only that one.
  p.sim->set_fault("kernel.send_rewrite.client", "65");
  p.client->use();
  // The channel takes 64 bytes. The limit is applied to the rewritten length of 65, not to the 4
  // bytes passed in.
  EXPECT_EQ(send_str(p.cli_chan, "ping"), ERR_TOO_BIG);
  long rc;
  EXPECT_EQ(pass(p.client.get(), p.cli_chan, p.server.get(), p.srv_chan, &rc), "ping");

  // Scoped to another port: messages on t.port pass, the first on u.port is
  // changed.
  p.sim->set_fault("kernel.send_rewrite.client.u.port", "1");
  // A message on t.port neither matches the switch nor uses it up; it stays set until u.port
  // carries its first one.
  EXPECT_EQ(pass(p.client.get(), p.cli_chan, p.server.get(), p.srv_chan, &rc), "ping");
  p.server->use();
  handle_t u = static_cast<handle_t>(keslin_port_create("u.port", 2, 64, kBoth));
  p.client->use();
  handle_t cu = static_cast<handle_t>(keslin_connect("u.port", 0));
  p.server->use();
  uuid_t peer;
  handle_t su = static_cast<handle_t>(keslin_accept(u, &peer));
  ASSERT_GE(su, 1);
  // Length 1 cuts "ping" to "p"; the message after it is whole again.
  EXPECT_EQ(pass(p.client.get(), cu, p.server.get(), su, &rc), "p");
  EXPECT_EQ(pass(p.client.get(), cu, p.server.get(), su, &rc), "ping");
}

TEST(Kernel, ReadMsgHonoursOffsetAndBadIds) {
  Pair p;
  p.client->use();
  send_str(p.cli_chan, "0123456789");
  p.server->use();
  ipc_msg_info_t info;
  ASSERT_EQ(keslin_get_msg(p.srv_chan, &info), 0);
  // A message that was handed out is not offered again, even though it has not been released yet.
  EXPECT_EQ(keslin_get_msg(p.srv_chan, &info), ERR_NO_MSG);
  char a[4], b[16];
  ipc_iovec_t iov[2] = {{a, sizeof a}, {b, sizeof b}};
  ipc_msg_t msg = {2, iov, 0, nullptr};
  // Reading from offset 3 of 10 bytes leaves 7. They fill the 4-byte buffer first and the
  // remaining 3 go into the second; the result is the total over both.
  EXPECT_EQ(keslin_read_msg(p.srv_chan, info.id, 3, &msg), 7);
  EXPECT_EQ(std::string(a, 4), "3456");
  EXPECT_EQ(std::string(b, 3), "789");
  // Offset 11 lies beyond the 10-byte message. The next calls separate the errors: a wrong id or a
  // handle that is no channel is an invalid argument, a number that is no handle at all is a bad
  // handle.
  EXPECT_EQ(keslin_read_msg(p.srv_chan, info.id, 11, &msg), ERR_INVALID_ARGS);
  EXPECT_EQ(keslin_read_msg(p.srv_chan, info.id + 1, 0, &msg), ERR_INVALID_ARGS);
  EXPECT_EQ(keslin_read_msg(p.port, info.id, 0, &msg), ERR_INVALID_ARGS);
  EXPECT_EQ(keslin_read_msg(77, info.id, 0, &msg), ERR_BAD_HANDLE);
}

TEST(Kernel, PeerCloseShowsHupAfterQueuedMessages) {
  Pair p;
  p.client->use();
  send_str(p.cli_chan, "last");
  ASSERT_EQ(keslin_close(p.cli_chan), 0);
  EXPECT_EQ(keslin_close(p.cli_chan), ERR_BAD_HANDLE);
  p.server->use();
  long rc;
  uevent ev = wait_for(p.srv_chan, 1000, &rc);
  ASSERT_EQ(rc, 0);
  // Both bits come in one event. The close does not drop what was already sent, so a server must
  // drain the queue before it acts on the hangup.
  EXPECT_EQ(ev.event, IPC_HANDLE_POLL_MSG | IPC_HANDLE_POLL_HUP);
  EXPECT_EQ(recv_str(p.srv_chan), "last");
  EXPECT_EQ(send_str(p.srv_chan, "x"), ERR_CHANNEL_CLOSED);
}

TEST(Kernel, MemoryHandlesAreSharedAndUnreadOnesAreClosedOnRelease) {
  Pair p;
  // The simulator's count of live memory objects, the baseline for every ownership check below.
  long base = p.sim->stats()["mem_objects"].get<long>();
  p.client->use();
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  strcpy(static_cast<char*>(page), "shared");
  // The address must lie on a page boundary; one byte past it is refused.
  EXPECT_EQ(keslin_memref_create(static_cast<char*>(page) + 1, 4096, KESLIN_MEMREF_FLAG_READ),
            ERR_INVALID_ARGS);
  // The page began as private memory. Creating the reference keeps its contents and makes it
  // shared, which is why the server's later write shows up in `page`.
  handle_t mem = static_cast<handle_t>(
      keslin_memref_create(page, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE));
  ASSERT_GE(mem, 1);
  auto send_with_handle = [&] {
    ipc_iovec_t iov = {const_cast<char*>("m"), 1};
    ipc_msg_t msg = {1, &iov, 1, &mem};
    return keslin_send_msg(p.cli_chan, &msg);
  };
  // The same handle goes out twice. Sending does not give it away, so the client can still use it
  // and must close it itself.
  ASSERT_EQ(send_with_handle(), 1);
  ASSERT_EQ(send_with_handle(), 1);
  ASSERT_EQ(keslin_close(mem), 0);
  // One object, not two: both queued messages refer to the same memory and keep it alive after the
  // sender closed its handle.
  EXPECT_EQ(p.sim->stats()["mem_objects"].get<long>(), base + 1);  // held by the messages
  // The server reads the first with its handle, and releases the second unread.
  p.server->use();
  ipc_msg_info_t info;
  ASSERT_EQ(keslin_get_msg(p.srv_chan, &info), 0);
  EXPECT_EQ(info.num_handles, 1u);
  char c;
  handle_t got = -1;
  ipc_iovec_t iov = {&c, 1};
  ipc_msg_t msg = {1, &iov, 1, &got};
  // Reading with room for a handle installs a new one in the server and stores it in `got`.
  ASSERT_EQ(keslin_read_msg(p.srv_chan, info.id, 0, &msg), 1);
  ASSERT_GE(got, 1);
  // Releasing the message leaves alone a handle that was already read out of it; `got` is mapped
  // right after.
  keslin_put_msg(p.srv_chan, info.id);
  void* view = nullptr;
  ASSERT_EQ(keslin_mmap(&view, 4096, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE, got), 0);
  EXPECT_STREQ(static_cast<char*>(view), "shared");
  strcpy(static_cast<char*>(view), "written back");
  EXPECT_STREQ(static_cast<char*>(page), "written back");
  // This message is put without a read, so nobody ever receives its handle and the release has to
  // close it.
  ASSERT_EQ(keslin_get_msg(p.srv_chan, &info), 0);
  ASSERT_EQ(keslin_put_msg(p.srv_chan, info.id), 0);
  EXPECT_EQ(keslin_munmap(view, 4096), 0);
  // Only the server's handle holds the memory now: the unread one went with
  // its message.
  ASSERT_EQ(keslin_close(got), 0);
  EXPECT_EQ(p.sim->stats()["mem_objects"].get<long>(), base);
}

TEST(Kernel, MemrefInsideSharedMemoryKeepsItsOffset) {
  Pair p;
  p.client->use();
  auto* buf = static_cast<char*>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // Marks the second page, so that a view starting at the wrong offset would show 0 and not 'B'.
  buf[4096] = 'B';
  // The first reference covers both pages. The second one then lies inside memory that is already
  // shared and has to name the same memory at offset 4096.
  ASSERT_GE(keslin_memref_create(buf, 8192, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE), 1);
  handle_t second = static_cast<handle_t>(
      keslin_memref_create(buf + 4096, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE));
  ASSERT_GE(second, 1);
  ipc_iovec_t iov = {const_cast<char*>("m"), 1};
  ipc_msg_t msg = {1, &iov, 1, &second};
  ASSERT_EQ(keslin_send_msg(p.cli_chan, &msg), 1);
  p.server->use();
  ipc_msg_info_t info;
  ASSERT_EQ(keslin_get_msg(p.srv_chan, &info), 0);
  char c;
  handle_t got = -1;
  ipc_iovec_t riov = {&c, 1};
  ipc_msg_t rmsg = {1, &riov, 1, &got};
  ASSERT_EQ(keslin_read_msg(p.srv_chan, info.id, 0, &rmsg), 1);
  keslin_put_msg(p.srv_chan, info.id);
  void* view = nullptr;
  ASSERT_EQ(keslin_mmap(&view, 4096, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE, got), 0);
  EXPECT_EQ(static_cast<char*>(view)[0], 'B');
  // Written through the server's view and seen at buf[4096]: the second reference is the same
  // memory, not a copy.
  static_cast<char*>(view)[0] = 'C';
  EXPECT_EQ(buf[4096], 'C');
}

TEST(Kernel, TimedWaitTimesOutOnTheVirtualClock) {
  // Frozen clock: a 5000 ms wait ends only when the test steps time.
  auto sim = start_sim(/*scale=*/0.0);
  auto c = sim->attach(Cpu::kMain, make_uuid(1));
  handle_t port = static_cast<handle_t>(keslin_port_create("t", 1, 16, kBoth));
  int64_t t0, t1;
  keslin_gettime_ns(&t0);
  auto waiter = std::async(std::launch::async, [&] {
    c->use();
    long rc;
    wait_for(port, 5000, &rc);
    return rc;
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  auto ctl = Sim::connect(sim->control_path());
  // 4999 ms, one short of the deadline: the waiter must still be blocked. The next step supplies
  // the missing millisecond.
  ctl->step_ns(4999'000'000);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ctl->step_ns(1'000'000);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), ERR_TIMED_OUT);
  keslin_gettime_ns(&t1);
  // Exact, because a frozen clock moves only by the two steps: 4,999,000,000 + 1,000,000 ns.
  EXPECT_EQ(t1 - t0, 5000'000'000);
  // A fast clock: 5000 virtual ms pass in a few real ones.
  sim->set_clock_scale(10000.0);
  auto start = std::chrono::steady_clock::now();
  long rc;
  // At scale 10000 the 5000 virtual milliseconds take about half a real one; the bound of 2
  // seconds leaves room for a slow machine.
  wait_for(port, 5000, &rc);
  EXPECT_EQ(rc, ERR_TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Service, RepliesQueueOnTheClientsChannel) {
  auto sim = start_sim();
  auto ns = sim->attach_normal_world();
  handle_t ch = static_cast<handle_t>(keslin_connect("socsim.test.echo", 0));
  ASSERT_GE(ch, 1);
  long rc;
  send_str(ch, "hi");
  wait_for(ch, 1000, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(recv_str(ch), "echo:hi");
  send_str(ch, "two:x");
  // Neither reply is waited for. The service has queued both by the time the send returns, and
  // they are separate messages.
  EXPECT_EQ(recv_str(ch), "x");
  EXPECT_EQ(recv_str(ch), "x");
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  static_cast<char*>(page)[0] = 'Q';
  handle_t mem = static_cast<handle_t>(keslin_memref_create(page, 4096, KESLIN_MEMREF_FLAG_READ));
  ipc_iovec_t iov = {const_cast<char*>("m"), 1};
  ipc_msg_t msg = {1, &iov, 1, &mem};
  // The text "m" does not matter: the service looks for a handle before it looks at the text, and
  // answers with the first byte of the memory.
  ASSERT_EQ(keslin_send_msg(ch, &msg), 1);
  EXPECT_EQ(recv_str(ch), "mem:Q");
  // The service's port takes messages of at most 256 bytes.
  EXPECT_EQ(send_str(ch, std::string(257, 'x')), ERR_TOO_BIG);
}

TEST(Service, SimulatorConnectsToAnAppPortAsItsIdentity) {
  auto sim = start_sim();
  auto app = sim->attach(Cpu::kMain, make_uuid(0x20));
  handle_t port = static_cast<handle_t>(
      keslin_port_create("app.port", 2, 64, IPC_PORT_ALLOW_SECURE_CONNECT));
  auto cli = sim->attach(Cpu::kMain, make_uuid(0x30));
  handle_t ch = static_cast<handle_t>(keslin_connect("socsim.test.echo", 0));
  // The service splits this into the port "app.port" and the payload "ping", connects with an
  // identity of sixteen 0xEE bytes and sends the payload at once. The port admits secure clients
  // only, so the simulator's own connection counts as one.
  send_str(ch, "call:app.port:ping");
  app->use();
  uuid_t peer;
  long rc;
  wait_for(port, 1000, &rc);
  handle_t sc = static_cast<handle_t>(keslin_accept(port, &peer));
  ASSERT_GE(sc, 1);
  socsim::Uuid ee;
  ee.fill(0xEE);
  EXPECT_EQ(0, memcmp(peer.bytes, ee.data(), 16));
  // Already queued: the payload was sent while the connection was still waiting to be accepted.
  EXPECT_EQ(recv_str(sc), "ping");
  send_str(sc, "pong");
  // The service turns this close into the text "hup", so the client gets the reply and the hangup
  // as two messages in that order.
  keslin_close(sc);
  cli->use();
  wait_for(ch, 1000, &rc);
  EXPECT_EQ(recv_str(ch), "pong");
  wait_for(ch, 1000, &rc);
  EXPECT_EQ(recv_str(ch), "hup");
  // No app has this port, so the service's connect fails and the error number comes back as text.
  send_str(ch, "call:no.port:x");
  wait_for(ch, 1000, &rc);
  EXPECT_EQ(recv_str(ch), "err:" + std::to_string(ERR_NOT_FOUND));
}

// The test block: registers, guest errors, DMA through bounce regions and
// its interrupt.
struct DevClient {
  explicit DevClient(double scale = 1.0) : sim(start_sim(scale)) { map(); }
  // Members are initialised in this order whatever the constructor lists: c needs sim, and map()
  // in the constructor's body needs c as the current client.
  std::unique_ptr<Sim> sim;
  std::unique_ptr<Client> c = sim->attach(Cpu::kZel, make_uuid(5), "dev-user");
  volatile uint32_t* regs = nullptr;

  void map() {
    void* p = nullptr;
    // Id 1 is the testdev0 window in dev-user's table, so this works only because c was attached
    // under that name.
    EXPECT_EQ(keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                                        KESLIN_MMAP_FLAG_PROT_WRITE, 1), 0);
    regs = static_cast<volatile uint32_t*>(p);
  }
  // Takes the register's byte offset and divides it by 4 to index 32-bit words: 0x10 is word 4. An
  // offset that is no multiple of 4 would be rounded down, so the misaligned read in the first
  // test builds its own address.
  uint32_t rd(uint32_t off) { return mmio_read32(regs + off / 4); }
  void wr(uint32_t off, uint32_t v) { mmio_write32(regs + off / 4, v); }
};

TEST(Device, RegisterTableMasksAndGuestErrors) {
  DevClient d;
  EXPECT_EQ(d.rd(0x00), 0x7E570001u);
  d.wr(0x04, 0x12345678);
  EXPECT_EQ(d.rd(0x04), 0x12345678u);
  EXPECT_EQ(d.sim->stats()["guest_errors"].get<int>(), 0);
  d.wr(0x00, 0);            // read-only
  EXPECT_EQ(d.rd(0x00), 0x7E570001u);
  EXPECT_EQ(d.rd(0x400), 0u);  // unknown offset
  EXPECT_EQ(mmio_read32(reinterpret_cast<volatile uint32_t*>(
                reinterpret_cast<volatile uint8_t*>(d.regs) + 2)), 0u);  // misaligned
  // Exactly three: the write to ID, the unknown offset and the misaligned read. Bad reads return 0
  // and bad writes are dropped, so the app runs on and the counter is what shows them.
  EXPECT_EQ(d.sim->stats()["guest_errors"].get<int>(), 3);
  EXPECT_NE(d.sim->log("socsim").find("guest error: testdev0: write to read-only register ID"),
            std::string::npos);
  EXPECT_NE(d.sim->device_state("testdev0").find("SCRATCH=0x12345678"), std::string::npos);
  // Windows are per app: id 1 is unknown to a client without that table,
  // and the read-only memory window refuses a writable mapping.
  void* p = nullptr;
  EXPECT_EQ(keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                                      KESLIN_MMAP_FLAG_PROT_WRITE, 2), ERR_ACCESS_DENIED);
  // The window is one page long, so a two-page mapping is refused even with read-only access.
  EXPECT_EQ(keslin_mmap(&p, 8192, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, 2),
            ERR_INVALID_ARGS);
  ASSERT_EQ(keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, 2), 0);
  // The profile gives the bytes ef be ad de, which read as a little-endian word are 0xDEADBEEF.
  EXPECT_EQ(*static_cast<volatile uint32_t*>(p), 0xDEADBEEFu);
  auto other = d.sim->attach(Cpu::kZel, make_uuid(6));
  EXPECT_EQ(keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, 1),
            ERR_NOT_FOUND);
}

TEST(Device, DmaBounceCopiesPerDirectionAndInterruptStaysMaskedUntilAck) {
  DevClient d;
  handle_t irq = static_cast<handle_t>(keslin_connect("test_irq", 0));
  ASSERT_GE(irq, 1);
  alignas(4096) static uint8_t src[256], dst[256];
  memset(src, 0x5A, sizeof src);
  memset(dst, 0, sizeof dst);
  keslin_dma_pmem in{}, out{};
  // Copies src into a region the device can reach; the result is the number of ranges filled in.
  // The second call reserves such a region for dst.
  ASSERT_EQ(keslin_prepare_dma(src, sizeof src, KESLIN_DMA_FLAG_TO_DEVICE, &in, 1), 1);
  ASSERT_EQ(keslin_prepare_dma(dst, sizeof dst, KESLIN_DMA_FLAG_FROM_DEVICE, &out, 1), 1);
  EXPECT_EQ(in.size, sizeof src);
  EXPECT_EQ(in.reserved, 0u);
  memset(src, 0x11, sizeof src);  // after prepare: the device keeps the copy
  d.wr(0x10, static_cast<uint32_t>(in.paddr));
  d.wr(0x14, static_cast<uint32_t>(out.paddr));
  d.wr(0x18, sizeof src);
  d.wr(0x1C, 1000);
  // Written last: the block reads source, destination, length and delay at the moment START is
  // written.
  d.wr(0x0C, 0x3);  // start, interrupt enabled
  long rc;
  uevent ev = wait_for(irq, 2000, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ev.event, IPC_HANDLE_POLL_MSG);
  // DONE alone: neither BUSY nor the bus error bit is set.
  EXPECT_EQ(d.rd(0x08) & 0x7, 0x1u);
  // Still masked: clearing DONE and raising it again shows nothing until the ack.
  d.wr(0x08, 0x1);
  d.wr(0x0C, 0x3);
  // Real time at scale 1.0, far longer than the block's 1000 ns delay, so the second run has
  // finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(d.rd(0x08) & 0x1, 0x1u);
  uint32_t one = 1, two = 2;
  // An acknowledgement is the 4-byte value 1. The refused 2 leaves the interrupt masked, so the
  // valid one after it is what opens it again.
  EXPECT_EQ(keslin_write(irq, &two, 4), ERR_INVALID_ARGS);
  EXPECT_EQ(keslin_write(irq, &one, 4), 4);
  ev = wait_for(irq, 2000, &rc);
  EXPECT_EQ(rc, 0);  // the line is still high: it fires again
  // Clears DONE before the acknowledgement, so the line is low when the interrupt is unmasked. In
  // the other order it would fire again, as it just did.
  d.wr(0x08, 0x1);
  keslin_write(irq, &one, 4);
  wait_for(irq, 0, &rc);
  EXPECT_EQ(rc, ERR_TIMED_OUT);
  EXPECT_EQ(dst[0], 0);  // nothing lands before finish_dma
  ASSERT_EQ(keslin_finish_dma(dst, sizeof dst, KESLIN_DMA_FLAG_FROM_DEVICE), 0);
  EXPECT_EQ(dst[0], 0x5A);
  EXPECT_EQ(dst[255], 0x5A);
  ASSERT_EQ(keslin_finish_dma(src, sizeof src, KESLIN_DMA_FLAG_TO_DEVICE), 0);
  EXPECT_EQ(src[0], 0x11);  // a to-device region is not copied back
  // The first finish removed the region, so there is nothing left to finish.
  EXPECT_EQ(keslin_finish_dma(src, sizeof src, KESLIN_DMA_FLAG_TO_DEVICE), ERR_INVALID_ARGS);
  // A DMA to memory nobody prepared is a bus error for the block.
  d.wr(0x10, 0x40000000);
  d.wr(0x0C, 0x1);
  // The block copies when it is started and counts a failure there and then; only DONE waits for
  // the delay, so ERRORS can be read at once.
  EXPECT_EQ(d.rd(0x20), 1u);
  EXPECT_EQ(d.sim->stats()["dma_regions"].get<int>(), 0);
}

// Data buffers are prepared with flags 7 whatever their protection: a buffer
// the app maps read-only is only read by the device, and finishing it writes
// nothing; of a writable buffer only the bytes the device wrote come back.
TEST(Device, DmaCopiesBackOnlyWhatTheDeviceWrote) {
  DevClient d(/*scale=*/0.0);
  void* ro = nullptr;
  ASSERT_EQ(keslin_mmap(&ro, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, 2), 0);
  const uint8_t* rob = static_cast<const uint8_t*>(ro);
  alignas(4096) static uint8_t dst[4096];
  memset(dst, 0x33, sizeof dst);
  const uint32_t f = KESLIN_DMA_FLAG_BIDIRECTIONAL | KESLIN_DMA_FLAG_MULTI_RANGE;
  // Runs one copy on the block and returns its DONE and bus error bits: 0x1 is success, 0x5 a
  // failed transfer. DONE is cleared first because starting does not clear it, and an old one
  // would look like this run's. With a frozen clock even a delay of 0 needs the step for the
  // completion to run.
  auto copy = [&](uint64_t from, uint64_t to, uint32_t len) {
    d.wr(0x08, 0x7);
    d.wr(0x10, static_cast<uint32_t>(from));
    d.wr(0x14, static_cast<uint32_t>(to));
    d.wr(0x18, len);
    d.wr(0x1C, 0);
    d.wr(0x0C, 1);
    d.sim->step_ns(1);
    return d.rd(0x08) & 0x5;
  };
  keslin_dma_pmem in{}, out{};
  ASSERT_EQ(keslin_prepare_dma(ro, 4096, f, &in, 1), 1);
  ASSERT_EQ(keslin_prepare_dma(dst, sizeof dst, f, &out, 1), 1);
  dst[200] = 0x44;  // the app's own write after prepare, which the device leaves alone
  // The device writes bytes 8 to 23 of dst. The checks below look at both neighbours, 7 and 24,
  // and at byte 200, which a copy of the whole page back would have reset to 0x33.
  ASSERT_EQ(copy(in.paddr + 4, out.paddr + 8, 16), 0x1u);
  EXPECT_EQ(keslin_finish_dma(ro, 4096, f), 0);
  ASSERT_EQ(keslin_finish_dma(dst, sizeof dst, f), 0);
  EXPECT_EQ(memcmp(dst + 8, rob + 4, 16), 0);
  EXPECT_EQ(dst[7], 0x33);
  EXPECT_EQ(dst[24], 0x33);
  EXPECT_EQ(dst[200], 0x44);

  // A device writing into the read-only buffer's region: the finish is
  // refused, the page is untouched and the region is gone all the same.
  uint8_t before[32];
  memcpy(before, rob, sizeof before);
  ASSERT_EQ(keslin_prepare_dma(ro, 4096, f, &in, 1), 1);
  ASSERT_EQ(keslin_prepare_dma(dst, sizeof dst, f, &out, 1), 1);
  // The directions are swapped, so the device writes into the region of the read-only buffer. The
  // transfer itself succeeds, since it only touches the region; the refusal comes at the finish.
  ASSERT_EQ(copy(out.paddr, in.paddr, 32), 0x1u);
  EXPECT_EQ(keslin_finish_dma(ro, 4096, f), ERR_ACCESS_DENIED);
  EXPECT_EQ(memcmp(before, rob, sizeof before), 0);
  EXPECT_EQ(keslin_finish_dma(dst, sizeof dst, f), 0);
  // Counts the refused region too: an app that gets the error must not finish it again.
  EXPECT_EQ(d.sim->stats()["dma_regions"].get<int>(), 0);
}

TEST(Device, ModelTimersFollowClockStepsAndFaultSwitches) {
  DevClient d(/*scale=*/0.0);
  // A length of 0 leaves only the timer to test: nothing is copied, and both addresses are simply
  // mem0's.
  d.wr(0x18, 0);
  d.wr(0x10, 0x10000000);
  d.wr(0x14, 0x10000000);
  d.wr(0x1C, 4'000'000'000u);
  d.wr(0x0C, 1);
  // The write is posted; the step still comes after it.
  d.sim->step_ns(3'999'999'999);
  EXPECT_EQ(d.rd(0x08), 0x2u);  // busy, one nanosecond short
  d.sim->step_ns(1);
  EXPECT_EQ(d.rd(0x08), 0x1u);  // done when the step returns
  d.sim->set_fault("testdev0.stuck", "1");
  d.wr(0x08, 0x1);
  d.wr(0x0C, 1);
  // Well past the 4-second delay. The completion does run, but with the switch on it returns
  // before it touches STATUS, so BUSY stays set.
  d.sim->step_ns(10'000'000'000);
  EXPECT_EQ(d.rd(0x08), 0x2u);
}

// The shim holds posted writes and sends a run of them at once: they still
// land in order, before the app's next request of any kind (a read, a call,
// a control request of the test), however many there are.
TEST(Device, HeldWritesLandInOrderBeforeTheNextRequest) {
  DevClient d(/*scale=*/0.0);
  // 773 writes to one register. Only the last value survives there, so reading 773 shows that none
  // was overtaken by an earlier one or left behind.
  for (uint32_t i = 1; i <= 3 * 256 + 5; i++) d.wr(0x04, i);
  EXPECT_EQ(d.rd(0x04), 3u * 256 + 5);
  d.wr(0x04, 0xabcd);
  // This request goes over the control connection and not through the register window, and it too
  // has to see the write before it.
  EXPECT_NE(d.sim->device_state("testdev0").find("abcd"), std::string::npos);
  // A start then a read of the published status: busy, so the start landed
  // before the read.
  d.wr(0x10, 0x10000000);
  d.wr(0x14, 0x10000000);
  d.wr(0x18, 0);
  d.wr(0x1C, 1000);
  d.wr(0x0C, 1);
  EXPECT_EQ(d.rd(0x08), 0x2u);
}

TEST(Device, DmaRangesSplitAtPagesOnlyWhenAsked) {
  DevClient d;
  alignas(4096) static uint8_t buf[3 * 4096];
  uint8_t* start = buf + 4000;  // touches three pages
  // The 4296 bytes start at 4000 and end at 8296: 96 in the first page, 4096 in the second and 104
  // in the third, the sizes checked below.
  size_t len = 4096 + 200;
  keslin_dma_pmem r[4] = {};
  ASSERT_EQ(keslin_prepare_dma(start, len, KESLIN_DMA_FLAG_BIDIRECTIONAL, r, 1), 1);
  EXPECT_EQ(r[0].size, len);
  ASSERT_EQ(keslin_finish_dma(start, len, KESLIN_DMA_FLAG_BIDIRECTIONAL), 0);
  uint32_t multi = KESLIN_DMA_FLAG_BIDIRECTIONAL | KESLIN_DMA_FLAG_MULTI_RANGE;
  // Three ranges are needed and only two fit, so the call fails as a whole. The same buffer can be
  // prepared right after, so nothing stays behind.
  EXPECT_EQ(keslin_prepare_dma(start, len, multi, r, 2), ERR_NOT_ENOUGH_BUFFER);
  ASSERT_EQ(keslin_prepare_dma(start, len, multi, r, 4), 3);
  EXPECT_EQ(r[0].size, 96u);
  EXPECT_EQ(r[1].size, 4096u);
  EXPECT_EQ(r[2].size, 104u);
  EXPECT_EQ(r[1].paddr % 4096, 0u);
  EXPECT_EQ(keslin_prepare_dma(start, 0, multi, r, 4), ERR_INVALID_ARGS);
  // Without a direction flag there is nothing to prepare for, so flags 0 are refused.
  EXPECT_EQ(keslin_prepare_dma(start, len, 0, r, 4), ERR_INVALID_ARGS);
}

// --- Apps, logs, death and the control socket -------------------------------------------

TEST(Apps, LaunchCapturesLogsAndReportsExitStatus) {
  auto sim = start_sim();
  sim->start_app("print-zel");
  auto st = sim->wait_exit("print-zel");
  EXPECT_EQ(st.state, "exited");
  EXPECT_EQ(st.code, 3);
  std::string log = sim->log("print-zel");
  EXPECT_NE(log.find("testapp: on stderr"), std::string::npos);
  // With the zel build dir given, the app is the 32-bit build under qemu-arm.
  const char* zel = getenv("SOCSIM_APP_DIR_ZEL");
  // An empty variable counts as unset, and then the host's 64-bit build is expected.
  bool arm = zel && *zel;
  EXPECT_NE(log.find(arm ? "32-bit" : "64-bit"), std::string::npos) << log;
  EXPECT_NE(log.find("testapp: on stdout"), std::string::npos);
  for (const char* app : {"abort-main", "exit-zel"}) {
    SCOPED_TRACE(app);
    sim->start_app(app);
    st = sim->wait_exit(app);
    EXPECT_EQ(st.state, "exited");
    // An abort is reported as an ordinary exit with code 127, just like an explicit exit with that
    // code, and not as "killed".
    EXPECT_EQ(st.code, 127);
  }
  EXPECT_EQ(sim->status("absent").state, "not-started");
  // The missing binary is noticed only when the start is tried, so the state goes from
  // "not-started" to "missing".
  EXPECT_THROW(sim->start_app("absent"), std::runtime_error);
  EXPECT_EQ(sim->status("absent").state, "missing");
}

TEST(Apps, RegistersAndMemoryWindowsFromAnApp) {
  auto sim = start_sim();
  sim->start_app("mmio-zel");
  auto st = sim->wait_exit("mmio-zel");
  EXPECT_EQ(st.code, 0) << sim->log("mmio-zel");
  std::string log = sim->log("mmio-zel");
  EXPECT_NE(log.find("id=0x7e570001 scratch=0xa5a5f00d mem0=0xdeadbeef"), std::string::npos);
  EXPECT_NE(log.find("dma=0xdeadbeef size=16"), std::string::npos) << log;
  // Read after the app has exited: the device belongs to the simulator and keeps what was left in
  // it.
  EXPECT_NE(sim->device_state("testdev0").find("0badcafe"), std::string::npos)
      << sim->device_state("testdev0");
  // A memory handle from the app, read by a service.
  sim->start_app("memref-zel");
  EXPECT_EQ(sim->wait_exit("memref-zel").code, 0) << sim->log("memref-zel");
  EXPECT_NE(sim->log("memref-zel").find("reply=mem:Z"), std::string::npos);
}

TEST(Apps, PersistentMemoryOutlivesTheSimulatorAndInProcessRunsAlike) {
  // A modifiable array, because mkdtemp writes the directory's final name over the X's.
  char tmpl[] = "/tmp/socsim-state-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The app entry has no binary and is never started; it only lends its window table to the client
  // attached as "owner".
  const char* profile = R"({
    "memories": [{"name": "fuses", "size": 4096, "persist": true, "hex": "01"}],
    "apps": [{"name": "owner", "autostart": false,
              "windows": [{"id": 7, "memory": "fuses"}]}]})";
  // Both rounds use the same state directory. Round 0 spawns the simulator, finds the profile's
  // 0x01 and leaves 0x81. Round 1 runs it in this process and must find 0x81, so the profile's
  // bytes are not applied again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto sim = Sim::start({.profile_json = profile, .state_dir = tmpl, .in_process = round == 1});
    auto c = sim->attach(Cpu::kMain, make_uuid(1), "owner");
    void* p = nullptr;
    ASSERT_EQ(keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                                        KESLIN_MMAP_FLAG_PROT_WRITE, 7), 0);
    auto* bytes = static_cast<volatile uint8_t*>(p);
    EXPECT_EQ(bytes[0], round == 0 ? 0x01 : 0x81);  // initialised once, then kept
    bytes[0] = 0x81;
  }
  std::filesystem::remove_all(tmpl);
}

TEST(Apps, DyingAppIsCleanedUpAndItsPeersSeeHup) {
  auto sim = start_sim();
  sim->start_app("echo-main");
  auto c = sim->attach_normal_world(Cpu::kMain);
  handle_t ch = static_cast<handle_t>(keslin_connect("test.echo", IPC_CONNECT_WAIT_FOR_PORT));
  ASSERT_GE(ch, 1);
  ASSERT_EQ(send_str(ch, "hello"), 5);
  long rc;
  wait_for(ch, 10000, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(recv_str(ch), "hello");
  sim->stop_app("echo-main");
  uevent ev = wait_for(ch, 5000, &rc);
  ASSERT_EQ(rc, 0);
  // HUP alone, since the echoed message has already been read; stopping the app closes its
  // channels for it.
  EXPECT_EQ(ev.event, IPC_HANDLE_POLL_HUP);
  auto st = sim->status("echo-main");
  EXPECT_EQ(st.state, "killed");
  EXPECT_EQ(keslin_connect("test.echo", 0), ERR_NOT_FOUND);  // its port is gone
  // The control socket can start it again.
  sim->start_app("echo-main");
  // Waits until the new process has created its port, so the restart is shown to serve and not
  // merely to run.
  EXPECT_TRUE(sim->wait_port(Cpu::kMain, "test.echo"));
  EXPECT_EQ(sim->status("echo-main").starts, 2);
}

// A kernel connection the test speaks to byte by byte.
int raw_attach(Sim& sim) {
  // Asks the control socket for a kernel connection and returns its bare descriptor without a shim
  // around it, so a test can send any bytes. The caller closes it.
  int fd;
  sim.request({{"op", "attach"}, {"cpu", "main"}, {"uuid", socsim::uuid_string(make_uuid(9))}},
              &fd);
  return fd;
}

TEST(Apps, MalformedRequestDropsOnlyThatConnection) {
  auto sim = start_sim();
  int raw = raw_attach(*sim);
  ASSERT_GE(raw, 0);
  // The shim gets a duplicate of the same socket, so the test can set up a port through it and
  // still send junk on `raw` itself.
  keslin_shim_conn* bad = keslin_shim_attach(dup(raw));
  ASSERT_NE(bad, nullptr);
  keslin_shim_use(bad);
  ASSERT_GE(keslin_port_create("doomed", 1, 16, kBoth), 1);
  auto peer = sim->attach(Cpu::kMain, make_uuid(10));
  handle_t ch = static_cast<handle_t>(keslin_connect("doomed", 0));
  ASSERT_GE(ch, 1);
  kw_req junk{};
  junk.op = 0xBAD;
  // An unknown operation ends the whole connection: its port disappears, and a client still
  // waiting to be accepted there sees a hangup.
  ASSERT_EQ(send(raw, &junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
  long rc;
  uevent ev = wait_for(ch, 5000, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ev.event, IPC_HANDLE_POLL_HUP);  // the pending connection's port went away
  EXPECT_EQ(keslin_connect("doomed", 0), ERR_NOT_FOUND);
  close(raw);
  keslin_shim_detach(bad);
  peer->use();
  EXPECT_GE(keslin_port_create("still.here", 1, 16, kBoth), 1);
}

TEST(Apps, RandomRequestsNeverStopTheSimulator) {
  auto sim = start_sim();
  // A fixed seed by default, so that a failure can be repeated; the environment can supply another
  // seed and another number of rounds.
  std::mt19937_64 rng(getenv("FUZZ_SEED") ? strtoull(getenv("FUZZ_SEED"), nullptr, 0) : 20261221);
  const int64_t interesting[] = {0, 1, 2, -1, 3, 4096, 65536, INT32_MAX, INT64_MAX, INT64_MIN,
                                 0x80000000ll, 1ll << 32, 1 << 24, -4096};
  auto pick = [&]() -> int64_t {
    // Two values in three come from the list of limits and flag-like numbers, where range checks
    // tend to break; the rest are any 64 bits.
    return rng() % 3 ? interesting[rng() % std::size(interesting)] : static_cast<int64_t>(rng());
  };
  int raw = raw_attach(*sim);
  timeval tv{0, 100000};
  // Replaces the connection and sets the receive limit of 100 ms. Without the limit, a request
  // that blocks in the simulator would block this loop as well.
  auto fresh = [&] {
    close(raw);
    raw = raw_attach(*sim);
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  };
  fresh();
  for (int i = 0; i < (getenv("FUZZ_N") ? atoi(getenv("FUZZ_N")) : 400); ++i) {
    SCOPED_TRACE(i);
    kw_req r{};
    // Reaches one past KW_TAKE_MSG, so an operation number beyond it is tried as well.
    r.op = static_cast<uint32_t>(rng() % (KW_TAKE_MSG + 2));
    r.flags = rng() % 4 == 0 ? KW_NO_REPLY : 0;
    for (int64_t& x : r.arg) x = pick();
    uint8_t payload[64];
    for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
    size_t len = rng() % sizeof payload;
    // One time in eight the header states a random length that does not match the bytes that
    // follow.
    r.data_len = static_cast<uint32_t>(rng() % 8 == 0 ? rng() : len);
    iovec iov[2] = {{&r, sizeof r}, {payload, len}};
    // Fails when the simulator has already dropped the connection, for instance over an earlier
    // request that asked for no reply.
    if (keslin_wire::send_fds(raw, iov, 2, nullptr, 0) < 0) {
      fresh();
      continue;
    }
    if (r.flags & KW_NO_REPLY) continue;
    uint8_t rep[sizeof(kw_rep) + 65536];
    // After a timeout too the connection is replaced, so a late reply is never taken for the
    // answer to the next request.
    if (recv(raw, rep, sizeof rep, 0) <= 0) fresh();  // dropped, or still blocked
  }
  close(raw);
  // Still serving.
  auto c = sim->attach(Cpu::kMain, make_uuid(1));
  EXPECT_GE(keslin_port_create("after.fuzz", 1, 16, kBoth), 1);
  EXPECT_GE(keslin_connect("after.fuzz", 0), 1);
  // An app that had been started would show here: random requests on a kernel connection must not
  // launch anything.
  EXPECT_EQ(sim->status("echo-main").state, "not-started");
}

TEST(Apps, MemoryFromAnAppMustBeSealedAgainstResizing) {
  // Memory the simulator maps must not shrink under it: an unsealed memfd,
  // or a size beyond the file, is refused. A read-only reference must also
  // be sealed against writing (so its receiver can never write it), a
  // writable one must not be.
  auto sim = start_sim();
  int raw = raw_attach(*sim);
  ASSERT_GE(raw, 0);
  // Sends the request by hand, so that size, flags and descriptor can contradict each other. READ
  // is always set, WRITE unless the caller passes 0 for the flags; the result is a handle or an
  // error.
  auto memref = [&](int fd, int64_t size, uint32_t flags = KESLIN_MEMREF_FLAG_WRITE) {
    kw_req r{};
    r.op = KW_MEMREF;
    r.arg[0] = size;
    r.arg[1] = KESLIN_MEMREF_FLAG_READ | flags;
    r.nfds = 1;
    iovec iov{&r, sizeof r};
    EXPECT_EQ(keslin_wire::send_fds(raw, &iov, 1, &fd, 1), static_cast<ssize_t>(sizeof r));
    kw_rep rep{};
    EXPECT_EQ(recv(raw, &rep, sizeof rep, 0), static_cast<ssize_t>(sizeof rep));
    return rep.result;
  };
  int plain = memfd_create("unsealed", 0);
  ASSERT_EQ(ftruncate(plain, 4096), 0);
  EXPECT_EQ(memref(plain, 4096), ERR_INVALID_ARGS);
  // Seals can be added only to a memfd created with this flag.
  int sealed = memfd_create("sealed", MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(sealed, 4096), 0);
  ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  EXPECT_EQ(memref(sealed, 8192), ERR_INVALID_ARGS);
  EXPECT_GE(memref(sealed, 4096), 1);
  EXPECT_EQ(memref(sealed, 4096, 0), ERR_INVALID_ARGS);  // read-only, yet writable
  // Seals cannot be taken off, so the writable case had to come first. This one refuses new
  // writable mappings but leaves existing ones working, so an owner can go on writing memory its
  // receivers may only read.
  ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
  EXPECT_GE(memref(sealed, 4096, 0), 1);
  EXPECT_EQ(memref(sealed, 4096), ERR_INVALID_ARGS);  // writable, yet sealed
  close(plain);
  close(sealed);
  close(raw);
}

TEST(Apps, ControlSocketIsOutOfAnAppsReach) {
  auto sim = start_sim();
  sim->start_app("control-main");
  EXPECT_EQ(sim->wait_exit("control-main").code, 0);
  EXPECT_NE(sim->log("control-main").find("control: refused"), std::string::npos)
      << sim->log("control-main");
}

TEST(Apps, ControlSocketRefusesAnotherUser) {
  // Only root can take on another user's identity, so the case cannot run otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  auto sim = start_sim();
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user has changed, the process may no longer change its group.
    // Exit code 2 keeps a failed switch apart from a refusal, which is 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    try {
      auto other = Sim::connect(sim->control_path());
      // A request follows the connect, so a refusal at either step throws and counts.
      other->apps();
      _exit(0);  // reached it: a failure
    } catch (...) {
      // _exit, here as above, ends the child without running destructors, so the copied Sim object
      // and the test framework do no cleanup that belongs to the parent.
      _exit(1);
    }
  }
  int st;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
}

}  // namespace
