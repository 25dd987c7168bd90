// The kernel: system calls of the apps, kernel objects and their events.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "fdmsg.h"
#include "soc.h"

namespace socsim {
namespace {

constexpr uint32_t kMaxQueue = 1024;
constexpr uint32_t kMaxMsg = 1u << 20;
constexpr size_t kMaxHandles = 1024;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMaxDma = 16u << 20;         // one region
constexpr uint64_t kMaxDmaPerApp = 64u << 20;  // all regions of one app
constexpr size_t kPrefetch = 4096;  // messages up to this size travel with get_msg
// The longest sleep of sys_connect() between two checks that its client is still there.
constexpr auto kLivenessPoll = std::chrono::milliseconds(50);
// Result of a request the kernel cannot parse: the connection is dropped.
constexpr long kMalformed = ERR_GENERIC - 1000;
// Result of a wait that stays pending: no answer now.
constexpr long kDeferred = ERR_GENERIC - 1001;

// Receives one request into `data` (`rx` is the receive buffer, kept
// between calls); false on EOF or a malformed request.
bool recv_req(int fd, kw_req* req, std::vector<uint8_t>& rx, std::vector<uint8_t>& data,
              std::vector<int>& fds) {
  fds.clear();
  if (rx.size() < KW_CHUNK) rx.resize(KW_CHUNK);
  iovec iov[2] = {{req, sizeof *req}, {rx.data(), KW_CHUNK}};
  int got_fds[keslin_wire::kMaxFds];
  unsigned nfds = 0;
  bool truncated = false;
  ssize_t n = keslin_wire::recv_fds(fd, iov, 2, got_fds, &nfds, &truncated);
  // The descriptors are handed over before the checks, so that the caller can close them when the
  // request is refused.
  fds.assign(got_fds, got_fds + nfds);
  if (n < static_cast<ssize_t>(sizeof *req) || truncated) return false;
  size_t len = req->data_len, got = static_cast<size_t>(n) - sizeof *req;
  // The first datagram carries the header and as much data as fits one chunk. Less than the
  // announced length is acceptable only if that chunk is full: KW_CHUNK + 100 bytes come as
  // KW_CHUNK and then 100.
  if (len > KW_MAX_DATA || got > len || (got < len && got != KW_CHUNK)) return false;
  data.assign(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(got));
  if (got < len) data.resize(len);
  while (got < len) {
    do n = recv(fd, data.data() + got, std::min<size_t>(len - got, KW_CHUNK), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Sends one reply. A client reads each reply before its next request, so
// one that has not read the last reply yet takes no more: false, and the
// connection ends (the kernel never blocks on a client, under its lock or
// not). The first datagram then always fits; the rest of a long reply may
// wait for the client to read, up to the socket's send time-out.
bool send_rep(int fd, const kw_rep& rep, const std::vector<uint8_t>& data, int out_fd) {
  int unread = 0;
  if (ioctl(fd, SIOCOUTQ, &unread) != 0 || unread > 0) return false;
  size_t len = data.size(), first = std::min<size_t>(len, KW_CHUNK);
  iovec iov[2] = {{const_cast<kw_rep*>(&rep), sizeof rep},
                  {const_cast<uint8_t*>(data.data()), first}};
  ssize_t n = keslin_wire::send_fds(fd, iov, first ? 2 : 1, &out_fd, out_fd >= 0 ? 1 : 0,
                                    MSG_DONTWAIT);
  if (n < 0) return false;
  for (size_t done = first; done < len;) {
    size_t chunk = std::min<size_t>(len - done, KW_CHUNK);
    do n = send(fd, data.data() + done, chunk, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    done += chunk;
  }
  return true;
}

// get_msg of the message a wait showed: it is the next one unless it was
// taken already.
void take(ChanEnd& c, uint32_t id) {
  // Only the first message not yet gotten is considered. If its id differs, nothing is marked, so
  // messages cannot be taken out of order.
  for (Msg& m : c.queue) {
    if (m.gotten) continue;
    if (m.id == id) m.gotten = true;
    return;
  }
}

uint32_t object_events(const Object& o) {
  switch (o.kind) {
    case Kind::kPort: return static_cast<const Port&>(o).events();
    case Kind::kChan: return static_cast<const ChanEnd&>(o).events();
    case Kind::kIrq:
      return static_cast<const IrqHandle&>(o).line->fired ? IPC_HANDLE_POLL_MSG : 0;
    default: return 0;
  }
}

// The simulator's end of a channel, as services and models see it.
class KChannel : public Channel {
 public:
  // The facade owns the end, and the end owns the facade through its facade field. This cycle
  // keeps an open channel alive until close_end() breaks it.
  KChannel(Soc* soc, std::shared_ptr<ChanEnd> end) : soc_(soc), end_(std::move(end)) {}
  const Uuid& peer() const override { return end_->peer_uuid; }
  Cpu cpu() const override { return end_->cpu; }
  const std::string& port() const override { return end_->port; }
  long send(std::span<const uint8_t> bytes,
            std::vector<std::shared_ptr<MemObject>> handles) override {
    return soc_->kernel_send(end_, bytes, std::move(handles));
  }
  void close() override { soc_->close_end(end_); }
  bool is_open() const override { return !end_->closed && !end_->peer_closed; }

 private:
  Soc* soc_;
  std::shared_ptr<ChanEnd> end_;
};

}  // namespace

// A message already gotten no longer counts, though it stays queued until it is put. HUP can come
// together with MSG, so messages left by a closed peer can still be read.
uint32_t ChanEnd::events() const {
  uint32_t ev = 0;
  for (const Msg& m : queue)
    if (!m.gotten) {
      ev |= IPC_HANDLE_POLL_MSG;
      break;
    }
  if (peer_closed) ev |= IPC_HANDLE_POLL_HUP;
  if (send_unblocked) ev |= IPC_HANDLE_POLL_SEND_UNBLOCKED;
  return ev;
}

// A connection whose client has hung up before the accept does not make the port ready; KW_ACCEPT
// drops such entries from the front.
uint32_t Port::events() const {
  for (const auto& e : pending)
    if (!e->peer_closed) return IPC_HANDLE_POLL_READY;
  return 0;
}

// Wakes apps asleep in sys_connect(), which then look their name up again.
void Soc::notify_all_apps() {
  for (App* a : conns_) a->cv.notify_all();
}

// Whether the app's side of the connection is still there (checked while a
// call blocks, so a dying client does not leave a thread waiting forever).
bool Soc::alive(App& app) {
  if (app.dead || stopping_) return false;
  // A zero time-out makes poll look at the socket without blocking and without reading from it.
  pollfd p{app.fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
    app.dead = true;
    return false;
  }
  return true;
}

// Returns the lowest free handle. The map is sorted, so with 1, 2 and 4 in use the loop stops at 4
// with h at 3.
long Soc::install(App& app, std::shared_ptr<Object> obj) {
  if (app.handles.size() >= kMaxHandles) return ERR_NO_RESOURCES;
  handle_t h = 1;
  for (const auto& [k, v] : app.handles) {
    if (k != h) break;
    ++h;
  }
  app.handles.emplace(h, std::move(obj));
  return h;
}

Port* Soc::find_port(Cpu cpu, const std::string& name) {
  auto it = ports_.find({cpu, name});
  return it == ports_.end() ? nullptr : it->second;
}

std::shared_ptr<ChanEnd> Soc::new_channel(Port& port, const Uuid& client_uuid, App* client,
                                          std::shared_ptr<ChanEnd>* server_end) {
  auto c = std::make_shared<ChanEnd>();
  auto s = std::make_shared<ChanEnd>();
  for (ChanEnd* e : {c.get(), s.get()}) {
    e->cpu = port.cpu;
    e->queue_len = port.queue_len;
    e->max_msg = port.max_msg;
    e->port = port.name;
  }
  // A null owner marks an end held by the simulator: messages and hang-ups then go to its
  // callbacks instead of an app's queue and wait. Each end gets the uuid of the other side.
  c->owner = client;
  c->peer_uuid = port.owner ? port.owner->uuid : Uuid{};
  s->owner = port.owner;
  s->peer_uuid = client_uuid;
  c->peer = s;
  s->peer = c;
  *server_end = s;
  return c;
}

// Closes an end once and tells the other side. An app's end is only marked and notified, so the
// app still has to close its handle; a simulator's end runs its hang-up callback and is closed as
// well.
void Soc::close_end(const std::shared_ptr<ChanEnd>& end) {
  if (end->closed) return;
  // Set before any callback runs, so a callback that closes this channel again returns at the
  // check above.
  end->closed = true;
  end->queue.clear();
  std::shared_ptr<ChanEnd> peer = end->peer.lock();
  if (peer && !peer->closed) {
    peer->peer_closed = true;
    if (peer->owner) {
      notify(peer->owner);
    } else {
      if (peer->on_hangup) {
        // The copy keeps the function alive if it closes this same peer, which clears on_hangup
        // while the call is still running.
        auto fn = peer->on_hangup;
        fn();
      }
      close_end(peer);
    }
  }
  end->on_message = nullptr;
  end->on_hangup = nullptr;
  end->on_unblocked = nullptr;
  // Moved to a local so that the facade goes only when the function returns. end may be a
  // reference to the member inside that very facade, and it is still used up to here.
  std::shared_ptr<Channel> facade = std::move(end->facade);
}

void Soc::close_handle(App& app, handle_t h) {
  auto it = app.handles.find(h);
  if (it == app.handles.end()) return;
  // obj keeps the object alive for the switch below after its table entry is gone.
  std::shared_ptr<Object> obj = std::move(it->second);
  app.handles.erase(it);
  // The number can be given out again by install(), so an entry that stayed in a set would make a
  // later HSET_ADD of the new object look like a duplicate.
  for (auto& [k, o] : app.handles) {
    if (o->kind != Kind::kHset) continue;
    auto& es = static_cast<Hset&>(*o).entries;
    es.erase(std::remove_if(es.begin(), es.end(), [&](const HsetEntry& e) { return e.handle == h; }),
             es.end());
  }
  switch (obj->kind) {
    case Kind::kPort: {
      auto& p = static_cast<Port&>(*obj);
      p.closed = true;
      auto pit = ports_.find({p.cpu, p.name});
      if (pit != ports_.end() && pit->second == &p) ports_.erase(pit);
      // Moved out first, so the list being walked cannot change through whatever close_end() sets
      // off.
      auto pending = std::move(p.pending);
      for (auto& s : pending) close_end(s);
      break;
    }
    case Kind::kChan: close_end(std::static_pointer_cast<ChanEnd>(obj)); break;
    case Kind::kIrq: {
      auto& line = *static_cast<IrqHandle&>(*obj).line;
      // An app can hold several handles to one line and stops being a holder only when the last of
      // them is closed.
      bool other = false;
      for (auto& [k, o] : app.handles)
        if (o->kind == Kind::kIrq && static_cast<IrqHandle&>(*o).line.get() == &line) other = true;
      if (!other) line.holders.erase(&app);
      break;
    }
    default: break;
  }
}

// Releases everything the app holds in the kernel, once. dead is set and the wait cancelled before
// the handles go, because closing them can notify this app too, and its wait must not be answered
// any more.
void Soc::cleanup(App& app) {
  if (app.closed) return;
  app.dead = true;
  app.closed = true;
  app.wait.active = false;
  app.wait.obj.reset();
  if (app.wait.timer) cancel(app.wait.timer);
  app.wait.timer = 0;
  while (!app.handles.empty()) close_handle(app, app.handles.begin()->first);
  for (auto& [va, r] : app.dma)
    for (auto& c : r.chunks) phys_free(c.paddr);
  app.dma.clear();
  conns_.erase(&app);
  // The process status comes from the reaper; keslin_exit only ends the
  // connection early.
  if (app.record) app.record->conn_closed = true;
  if (app.fd >= 0) {
    ::close(app.fd);
    app.fd = -1;
  }
  state_cv_.notify_all();
}

// --- Interrupts ---------------------------------------------------------------

std::shared_ptr<IrqLine> Soc::irq_line(Cpu cpu, const std::string& name, bool create) {
  auto key = std::make_pair(cpu, name);
  auto it = irqs_.find(key);
  if (it != irqs_.end()) return it->second;
  if (!create) return nullptr;
  auto line = std::make_shared<IrqLine>();
  line->name = name;
  line->cpu = cpu;
  irqs_.emplace(key, line);
  // An app may be asleep in sys_connect() until a line of this name exists.
  notify_all_apps();
  return line;
}

// A line fires once and then stays masked until the app writes to its handle. Pulses that come
// meanwhile are merged in latched, so three of them cause one more interrupt; a level that is
// still high fires again after the unmasking.
void Soc::eval_irq(IrqLine& line) {
  if (!line.masked && (line.level || line.latched)) {
    line.fired = true;
    line.masked = true;
    line.latched = false;
    for (App* a : line.holders) notify(a);
  }
}

void Soc::declare_irq(Cpu cpu, const std::string& name) { irq_line(cpu, name, true); }

// Lowering the level does not take back an interrupt that has already fired.
void Soc::set_irq(Cpu cpu, const std::string& name, bool level) {
  auto line = irq_line(cpu, name, true);
  line->level = level;
  eval_irq(*line);
}

void Soc::pulse_irq(Cpu cpu, const std::string& name) {
  auto line = irq_line(cpu, name, true);
  line->latched = true;
  eval_irq(*line);
}

// --- Channels of the simulator --------------------------------------------------

long Soc::kernel_send(const std::shared_ptr<ChanEnd>& from, std::span<const uint8_t> bytes,
                      std::vector<std::shared_ptr<MemObject>> handles) {
  std::shared_ptr<ChanEnd> peer = from->peer.lock();
  if (from->closed || from->peer_closed || !peer || peer->closed) return ERR_CHANNEL_CLOSED;
  if (bytes.size() > from->max_msg) return ERR_TOO_BIG;
  // An end without an owner takes the message at once through its callback, on the calling thread.
  // Nothing is queued, so neither the queue limit nor the sender's account applies. As in
  // close_end(), the callback is copied in case it closes the channel.
  if (!peer->owner) {
    Message m{{bytes.begin(), bytes.end()}, std::move(handles)};
    if (peer->on_message) {
      auto fn = peer->on_message;
      fn(m);
    }
    return static_cast<long>(bytes.size());
  }
  if (peer->queue.size() >= peer->queue_len) {
    // Remembered so that sys_put() can report free room after the receiver has removed a message.
    from->send_blocked = true;
    return ERR_NOT_ENOUGH_BUFFER;
  }
  Msg m;
  // Only apps are charged for queued bytes; a send by the simulator has no owner here. With a
  // limit of 100 and 90 bytes queued, a message of 20 is refused.
  if (App* sender = from->owner) {
    Account& acct = *sender->account;
    if (acct.queued + bytes.size() > acct.max_queued) return ERR_NO_MEMORY;
    m.charge = std::make_shared<Charge>(sender->account, &Account::queued, bytes.size());
  }
  m.id = peer->next_id++;
  // After the counter has wrapped, 0 is skipped as an id.
  if (peer->next_id == 0) peer->next_id = 1;
  m.data.assign(bytes.begin(), bytes.end());
  m.handles = std::move(handles);
  peer->queue.push_back(std::move(m));
  notify(peer->owner);
  return static_cast<long>(bytes.size());
}

std::shared_ptr<Channel> Soc::connect(Cpu cpu, const std::string& name, const Uuid& uuid,
                                      ChannelCallbacks callbacks, long* err) {
  Port* port = find_port(cpu, name);
  long dummy;
  if (!err) err = &dummy;
  // Only ports of apps can be reached this way; a port without an owner counts as not found.
  if (!port || !port->owner) {
    *err = ERR_NOT_FOUND;
    return nullptr;
  }
  bool ns = is_normal_world(uuid);
  // The caller's uuid decides which of the port's two permission flags is needed.
  if (!(port->flags & (ns ? IPC_PORT_ALLOW_NS_CONNECT : IPC_PORT_ALLOW_SECURE_CONNECT))) {
    *err = ERR_ACCESS_DENIED;
    return nullptr;
  }
  std::shared_ptr<ChanEnd> server;
  auto client = new_channel(*port, uuid, nullptr, &server);
  client->on_message = std::move(callbacks.on_message);
  client->on_hangup = std::move(callbacks.on_hangup);
  client->on_unblocked = std::move(callbacks.on_send_unblocked);
  auto facade = std::make_shared<KChannel>(this, client);
  // The end holds the facade too, so the channel stays open even if the caller drops the returned
  // pointer.
  client->facade = facade;
  port->pending.push_back(server);
  notify(port->owner);
  *err = NO_ERROR;
  return facade;
}

// --- The connection thread -----------------------------------------------------------

void Soc::serve(std::shared_ptr<App> app) {
  // Each connection has its own thread here. It receives without the lock, runs the call under mu_
  // and sends the reply without the lock again, so a slow client holds up only itself at those
  // points. The buffers are kept between requests.
  std::vector<uint8_t> rx, data, out;
  std::vector<int> fds;
  for (;;) {
    kw_req req;
    bool ok = recv_req(app->fd, &req, rx, data, fds);
    std::unique_lock<std::mutex> lk(mu_);
    if (!ok || app->dead || stopping_) {
      // EOF or a malformed request: either way the connection ends here.
      for (int f : fds) ::close(f);
      break;
    }
    if (app->wait.active) {
      // The shim never sends while it waits: a confused client loses its wait.
      app->wait.active = false;
      app->wait.obj.reset();
      if (app->wait.timer) cancel(app->wait.timer);
      app->wait.timer = 0;
    }
    kw_rep rep{};
    out.clear();
    int out_fd = -1;
    long rc = syscall(*app, req, data, fds, rep, out, &out_fd, lk);
    end_event();
    // A call that took over a descriptor has put -1 in its place; the others are closed here.
    for (int f : fds)
      if (f >= 0) ::close(f);
    bool dead = app->dead;
    if ((rc == kMalformed || dead) && out_fd >= 0) {
      ::close(out_fd);
      out_fd = -1;
    }
    if (rc == kMalformed) break;  // drop the connection
    lk.unlock();
    // An app that has just made its KW_EXIT call gets no reply; its connection simply ends.
    if (dead) break;
    if (!(req.flags & KW_NO_REPLY) && rc != kDeferred) {
      rep.result = rc;
      rep.data_len = static_cast<uint32_t>(out.size());
      rep.nfds = out_fd >= 0 ? 1 : 0;
      bool sent = send_rep(app->fd, rep, out, out_fd);
      if (out_fd >= 0) ::close(out_fd);
      out_fd = -1;
      if (!sent) {
        std::lock_guard<std::mutex> g(mu_);
        end_unread(*app);
        break;
      }
    }
    if (out_fd >= 0) ::close(out_fd);
  }
  // Leaving the loop has destroyed lk, so mu_ is free to be taken again.
  std::lock_guard<std::mutex> g(mu_);
  cleanup(*app);
}

// One register access of `app` through its window `token` (a read's value,
// else 0); anything outside a window it may use is a guest error.
uint32_t Soc::register_access(App& app, bool read, int64_t token, int64_t offset, int64_t value) {
  auto w = std::find_if(app.windows.begin(), app.windows.end(),
                        [&](const WindowSpec& s) { return s.id == token && !s.device.empty(); });
  Device* dev = w == app.windows.end() ? nullptr : devices_[w->device].get();
  uint64_t off = static_cast<uint64_t>(offset);
  // A negative offset has become a huge unsigned one and fails the first test, which also keeps
  // the subtraction from wrapping. In a window of 0x1000 bytes the last good offset is 0xFFC.
  if (!dev || off > w->size || w->size - off < 4) {
    guest_error(app.name, "register access outside a window");
    return 0;
  }
  // The window may begin inside the device, so its own offset is added to get the register's.
  uint32_t at = w->offset + static_cast<uint32_t>(off);
  if (read) {
    ++register_reads_;
    return dev->bus_read32(at, app.who);
  }
  if (!w->writable)
    guest_error(app.name, "write to a read-only window");
  else
    dev->bus_write32(at, static_cast<uint32_t>(value), app.who);
  return 0;
}

long Soc::syscall(App& app, const kw_req& req, const std::vector<uint8_t>& data,
                  std::vector<int>& fds, kw_rep& rep, std::vector<uint8_t>& out, int* out_fd,
                  std::unique_lock<std::mutex>& lk) {
  // Runs one request with mu_ held. The result goes into the reply header, rep.val takes further
  // numbers and out the reply data. lk is handed on for sys_connect(), the one call that sleeps in
  // here; a wait returns kDeferred instead.
  const int64_t* a = req.arg;
  auto str = [&]() { return std::string(data.begin(), data.end()); };
  auto handle = [&](int64_t v) -> std::shared_ptr<Object> {
    // Refused before the cast, which could otherwise cut a large value down to a valid handle.
    if (v < 1 || v > INT32_MAX) return nullptr;
    auto it = app.handles.find(static_cast<handle_t>(v));
    return it == app.handles.end() ? nullptr : it->second;
  };
  auto chan = [&](int64_t v, long* err) -> std::shared_ptr<ChanEnd> {
    auto o = handle(v);
    *err = !o ? ERR_BAD_HANDLE : o->kind != Kind::kChan ? ERR_INVALID_ARGS : NO_ERROR;
    return *err ? nullptr : std::static_pointer_cast<ChanEnd>(o);
  };
  long err = 0;
  switch (req.op) {
    case KW_HELLO:
      // The reply data is the 16 bytes of the uuid followed directly by the name, which takes up
      // the rest.
      rep.val[0] = static_cast<int64_t>(app.cpu);
      out.assign(app.uuid.begin(), app.uuid.end());
      out.insert(out.end(), app.name.begin(), app.name.end());
      return NO_ERROR;
    case KW_PORT_CREATE:
      return sys_port_create(app, str(), a[0], a[1], static_cast<uint32_t>(a[2]));
    case KW_CONNECT: return sys_connect(app, str(), static_cast<uint32_t>(a[0]), lk);
    case KW_ACCEPT: {
      auto o = handle(a[0]);
      if (!o) return ERR_BAD_HANDLE;
      if (o->kind != Kind::kPort) return ERR_INVALID_ARGS;
      auto& p = static_cast<Port&>(*o);
      while (!p.pending.empty() && p.pending.front()->peer_closed) p.pending.pop_front();
      if (p.pending.empty()) return ERR_NO_MSG;
      // Tested before the connection leaves the pending list; if install() failed after that, the
      // connection would be lost.
      if (app.handles.size() >= kMaxHandles) return ERR_NO_RESOURCES;
      auto s = p.pending.front();
      p.pending.pop_front();
      out.assign(s->peer_uuid.begin(), s->peer_uuid.end());
      return install(app, s);
    }
    case KW_CLOSE:
      if (!handle(a[0])) return ERR_BAD_HANDLE;
      close_handle(app, static_cast<handle_t>(a[0]));
      return NO_ERROR;
    case KW_HSET_CREATE: return install(app, std::make_shared<Hset>());
    case KW_HSET_CTRL: {
      auto o = handle(a[0]);
      if (!o) return ERR_BAD_HANDLE;
      if (o->kind != Kind::kHset) return ERR_INVALID_ARGS;
      auto& hs = static_cast<Hset&>(*o);
      auto target = handle(a[2]);
      if (!target) return ERR_BAD_HANDLE;
      handle_t th = static_cast<handle_t>(a[2]);
      auto it = std::find_if(hs.entries.begin(), hs.entries.end(),
                             [&](const HsetEntry& e) { return e.handle == th; });
      switch (a[1]) {
        case HSET_ADD:
          // Sets do not nest, and a memory handle has no events to report.
          if (target->kind == Kind::kHset || target->kind == Kind::kMem) return ERR_INVALID_ARGS;
          if (it != hs.entries.end()) return ERR_ALREADY_EXISTS;
          hs.entries.push_back({th, target, static_cast<uint32_t>(a[3]), static_cast<uint64_t>(a[4])});
          return NO_ERROR;
        case HSET_DEL:
          if (it == hs.entries.end()) return ERR_NOT_FOUND;
          hs.entries.erase(it);
          return NO_ERROR;
        case HSET_MOD:
          if (it == hs.entries.end()) return ERR_NOT_FOUND;
          it->mask = static_cast<uint32_t>(a[3]);
          it->cookie = static_cast<uint64_t>(a[4]);
          return NO_ERROR;
        default: return ERR_INVALID_ARGS;
      }
    }
    case KW_WAIT:
      return sys_wait(app, static_cast<handle_t>(a[0]), static_cast<uint32_t>(a[1]), rep, out);
    case KW_GET_MSG: {
      auto c = chan(a[0], &err);
      if (!c) return err;
      for (Msg& m : c->queue) {
        if (m.gotten) continue;
        // The message is only marked and stays in the queue, still counting towards its length,
        // until KW_PUT_MSG removes it.
        m.gotten = true;
        rep.val[0] = static_cast<int64_t>(m.data.size());
        rep.val[1] = m.id;
        rep.val[2] = static_cast<int64_t>(m.handles.size());
        // val[3] = 1 tells the client that the bytes came along; a longer message has to be
        // fetched with KW_READ_MSG.
        if (m.data.size() <= kPrefetch) {
          out = m.data;
          rep.val[3] = 1;
        }
        return NO_ERROR;
      }
      return ERR_NO_MSG;
    }
    case KW_TAKE_MSG: {
      auto c = chan(a[0], &err);
      if (!c) return err;
      take(*c, static_cast<uint32_t>(a[1]));
      return NO_ERROR;
    }
    case KW_READ_MSG: return sys_read(app, req, rep, out);
    case KW_PUT_MSG:
      // A value of 1 joins the take and the put, so a message that a wait has shown can be
      // finished with one request. An error from chan() needs no handling, since sys_put() makes
      // the same checks.
      if (a[2] == 1) {
        if (auto c = chan(a[0], &err)) take(*c, static_cast<uint32_t>(a[1]));
      }
      return sys_put(app, static_cast<handle_t>(a[0]), static_cast<uint32_t>(a[1]));
    case KW_SEND_MSG: return sys_send(app, static_cast<handle_t>(a[0]), data, a[1], a[2]);
    case KW_WRITE: {
      auto o = handle(a[0]);
      if (!o) return ERR_BAD_HANDLE;
      if (o->kind != Kind::kIrq) return ERR_NOT_SUPPORTED;
      // Writing the 32-bit value 1 acknowledges the interrupt and unmasks the line. eval_irq()
      // then fires it again at once if the level is still high or a pulse was latched meanwhile.
      uint32_t v = 0;
      if (data.size() != 4) return ERR_INVALID_ARGS;
      memcpy(&v, data.data(), 4);
      if (v != 1) return ERR_INVALID_ARGS;
      auto& line = *static_cast<IrqHandle&>(*o).line;
      line.fired = false;
      line.masked = false;
      eval_irq(line);
      return 4;
    }
    case KW_MMAP_IO: return sys_mmap_io(app, req, rep, out_fd);
    case KW_MMAP_HANDLE: {
      auto o = handle(a[0]);
      if (!o) return ERR_BAD_HANDLE;
      if (o->kind != Kind::kMem) return ERR_INVALID_ARGS;
      // Only memory of this class has a descriptor that can be shared with the client.
      auto shm = std::dynamic_pointer_cast<ShmObject>(static_cast<MemHandle&>(*o).mem);
      if (!shm) return ERR_NOT_SUPPORTED;
      if (a[1] <= 0 || static_cast<uint64_t>(a[1]) > shm->size()) return ERR_INVALID_ARGS;
      if ((a[2] & KESLIN_MMAP_FLAG_PROT_WRITE) && !shm->writable()) return ERR_ACCESS_DENIED;
      *out_fd = shm->share_fd(shm->writable());
      if (*out_fd < 0) return ERR_NO_RESOURCES;
      rep.val[1] = static_cast<int64_t>(shm->size());
      rep.val[2] = static_cast<int64_t>(shm->offset());
      rep.val[3] = shm->writable();
      return NO_ERROR;
    }
    case KW_MEMREF: {
      if (fds.size() != 1 || a[0] <= 0 || a[2] < 0 || (a[2] % kPage)) return ERR_INVALID_ARGS;
      bool writable = a[1] & KESLIN_MEMREF_FLAG_WRITE;
      int fd = fds[0];
      // The descriptor now belongs to this case; -1 keeps serve() from closing it as well.
      fds[0] = -1;
      Account& acct = *app.account;
      if (acct.memref + static_cast<uint64_t>(a[0]) > acct.max_memref) {
        ::close(fd);
        return ERR_NO_MEMORY;
      }
      auto shm = ShmObject::adopt(fd, static_cast<size_t>(a[2]), static_cast<size_t>(a[0]), writable);
      if (!shm) return ERR_INVALID_ARGS;
      // The charge hangs on the memory object and not on the handle, so it lasts while a message
      // in some queue still refers to the memory.
      shm->charge = std::make_shared<Charge>(app.account, &Account::memref, static_cast<uint64_t>(a[0]));
      auto mh = std::make_shared<MemHandle>();
      mh->mem = shm;
      return install(app, mh);
    }
    case KW_PREPARE_DMA: return sys_prepare_dma(app, req, data, out);
    case KW_FINISH_DMA: return sys_finish_dma(app, req, out);
    case KW_GETTIME: {
      // Whatever falls due by the time an app reads has happened: a model's
      // operation that ends before that instant shows in the next register
      // read, however late the timer thread runs on a loaded host.
      int64_t t = now_ns();
      run_due_timers();
      rep.val[0] = t;
      return NO_ERROR;
    }
    case KW_MMIO_READ:
    case KW_MMIO_WRITE:
      rep.val[0] = register_access(app, req.op == KW_MMIO_READ, a[0], a[1], a[2]);
      return NO_ERROR;
    case KW_MMIO_WRITES: {
      if (data.size() % sizeof(kw_mmio_write)) return kMalformed;
      // The writes are carried out in their given order. One outside a window is reported as a
      // guest error, and the following ones still go ahead.
      for (size_t i = 0; i < data.size(); i += sizeof(kw_mmio_write)) {
        kw_mmio_write w;
        memcpy(&w, data.data() + i, sizeof w);
        register_access(app, false, w.token, w.offset, w.value);
      }
      return NO_ERROR;
    }
    case KW_EXIT:
      // As with a process's exit status, only the low eight bits count: 256 gives 0.
      app.exit_reported = static_cast<int>(a[0] & 0xFF);
      if (app.record) app.record->code = app.exit_reported;
      app.dead = true;
      return NO_ERROR;
    default: return kMalformed;
  }
}

long Soc::sys_port_create(App& app, const std::string& path, int64_t nbufs, int64_t size,
                          uint32_t flags) {
  if (path.empty() || path.size() > 256 || path.find('\0') != std::string::npos)
    return ERR_INVALID_ARGS;
  if (nbufs < 1 || nbufs > kMaxQueue || size < 1 || size > kMaxMsg) return ERR_INVALID_ARGS;
  if (find_port(app.cpu, path)) return ERR_ALREADY_EXISTS;
  auto p = std::make_shared<Port>();
  p->name = path;
  p->cpu = app.cpu;
  p->flags = flags;
  p->queue_len = static_cast<uint32_t>(nbufs);
  p->max_msg = static_cast<uint32_t>(size);
  p->owner = &app;
  long h = install(app, p);
  if (h < 0) return h;
  // This is a bare pointer; the app's handle owns the port, and close_handle() takes the entry out
  // before the port goes.
  ports_[{app.cpu, path}] = p.get();
  notify_all_apps();
  state_cv_.notify_all();
  return h;
}

long Soc::sys_connect(App& app, const std::string& path, uint32_t flags,
                      std::unique_lock<std::mutex>& lk) {
  if (path.empty() || path.size() > 256) return ERR_INVALID_ARGS;
  // Ports are looked up before interrupt lines, so a port hides a line of the same name. The
  // search starts afresh after each sleep, because wait_for gives up mu_ and both tables may have
  // changed.
  for (;;) {
    if (Port* port = find_port(app.cpu, path)) {
      bool ns = is_normal_world(app.uuid);
      if (!(port->flags & (ns ? IPC_PORT_ALLOW_NS_CONNECT : IPC_PORT_ALLOW_SECURE_CONNECT)))
        return ERR_ACCESS_DENIED;
      // With room made sure of here, the install() below cannot fail after the channel has been
      // built.
      if (app.handles.size() >= kMaxHandles) return ERR_NO_RESOURCES;
      std::shared_ptr<ChanEnd> server;
      auto client = new_channel(*port, app.uuid, &app, &server);
      long h = install(app, client);
      if (port->service) {
        Service* svc = port->service;
        auto facade = std::make_shared<KChannel>(this, server);
        // The callbacks hold the facade weakly, so they do not keep it alive; once the end has let
        // go of it, they do nothing.
        std::weak_ptr<Channel> weak = facade;
        server->facade = facade;
        server->on_message = [svc, weak](Message& m) {
          if (auto ch = weak.lock()) svc->on_message(ch, m);
        };
        server->on_hangup = [svc, weak]() {
          if (auto ch = weak.lock()) svc->on_close(ch);
        };
        server->on_unblocked = [svc, weak]() {
          if (auto ch = weak.lock()) svc->on_send_unblocked(ch);
        };
        // The handle is installed by now, so a refused app still gets a valid handle and finds HUP
        // on it.
        if (!svc->on_connect(facade)) close_end(server);
      } else {
        port->pending.push_back(server);
        notify(port->owner);
      }
      return h;
    }
    if (auto line = irq_line(app.cpu, path, false)) {
      // A line listed in owned_irqs_ opens only for an app that has it in its own list; other
      // lines are open to every app on that CPU.
      if (owned_irqs_.count({app.cpu, path}) && !app.irqs.count(path)) return ERR_ACCESS_DENIED;
      auto ih = std::make_shared<IrqHandle>();
      ih->line = line;
      long h = install(app, ih);
      if (h >= 0) line->holders.insert(&app);
      return h;
    }
    if (!(flags & IPC_CONNECT_WAIT_FOR_PORT)) return ERR_NOT_FOUND;
    // Checked on each round, so a client that has gone away is noticed within about 50 ms instead
    // of holding this thread.
    if (!alive(app)) return ERR_CHANNEL_CLOSED;
    app.cv.wait_for(lk, kLivenessPoll);
  }
}

// With a message event on a channel, the next message travels with the wait
// so that the app's get_msg and read_msg need no round trip.
static void peek_next(Object& o, uint32_t ev, kw_rep& rep, std::vector<uint8_t>& out) {
  if (!(ev & IPC_HANDLE_POLL_MSG) || o.kind != Kind::kChan) return;
  for (const Msg& m : static_cast<ChanEnd&>(o).queue) {
    if (m.gotten) continue;
    if (m.data.size() > kPrefetch) return;
    rep.val[3] = 1;
    rep.val[4] = m.id;
    // The number of handles sits above the size: 2 handles and 100 bytes give 2 << 32 | 100. The
    // message is not marked as gotten here; a later KW_TAKE_MSG or KW_PUT_MSG does that.
    rep.val[5] = static_cast<int64_t>(m.handles.size()) << 32 | static_cast<int64_t>(m.data.size());
    out = m.data;
    return;
  }
}

// Completes the app's blocked wait if it can: an event, or its deadline.
bool Soc::eval_wait(App& app, long* rc, kw_rep& rep, std::vector<uint8_t>& out) {
  PendingWait& w = app.wait;
  Object& obj = *w.obj;
  if (obj.kind == Kind::kHset) {
    auto& hs = static_cast<Hset&>(obj);
    if (hs.entries.empty()) {
      *rc = ERR_NOT_FOUND;
      return true;
    }
    size_t n = hs.entries.size();
    for (size_t i = 0; i < n; ++i) {
      // The scan starts after the entry reported last, so one busy handle cannot starve the
      // others: with three entries and next = 2 the order is 2, 0, 1.
      size_t idx = (hs.next + i) % n;
      HsetEntry& e = hs.entries[idx];
      uint32_t ev = object_events(*e.obj) & e.mask;
      if (!ev) continue;
      // Reporting uses this event up, while the other events last as long as their cause does.
      if ((ev & IPC_HANDLE_POLL_SEND_UNBLOCKED) && e.obj->kind == Kind::kChan)
        static_cast<ChanEnd&>(*e.obj).send_unblocked = false;
      hs.next = idx + 1;
      rep.val[0] = e.handle;
      rep.val[1] = ev;
      rep.val[2] = static_cast<int64_t>(e.cookie);
      peek_next(*e.obj, ev, rep, out);
      *rc = NO_ERROR;
      return true;
    }
  } else if (uint32_t ev = object_events(obj)) {
    if ((ev & IPC_HANDLE_POLL_SEND_UNBLOCKED) && obj.kind == Kind::kChan)
      static_cast<ChanEnd&>(obj).send_unblocked = false;
    rep.val[0] = w.handle;
    rep.val[1] = ev;
    rep.val[2] = 0;
    peek_next(obj, ev, rep, out);
    *rc = NO_ERROR;
    return true;
  }
  // Tested after the events, so one that is present at the deadline wins over the time-out.
  if (!w.infinite && w.deadline <= now_ns()) {
    *rc = ERR_TIMED_OUT;
    return true;
  }
  return false;
}

// Answers the app's pending wait with `rc`.
void Soc::complete_wait(App& app, long rc, kw_rep& rep, std::vector<uint8_t>& out) {
  PendingWait& w = app.wait;
  // Cleared before anything else, so that nothing started below can answer the same wait twice.
  w.active = false;
  w.obj.reset();
  if (w.timer) cancel(w.timer);
  w.timer = 0;
  rep.result = rc;
  rep.data_len = static_cast<uint32_t>(out.size());
  // This may run in the middle of an event (an interrupt raised by a timer):
  // what the app reads in place next must already show it.
  refresh_published();
  if (app.fd >= 0 && send_rep(app.fd, rep, out, -1)) return;
  end_unread(app);
}

// A client that does not read its replies is ended like a malformed one:
// its thread wakes, closes its handles, and its peers see HUP.
void Soc::end_unread(App& app) {
  app.dead = true;
  // The socket is shut down but not closed, because the connection thread still uses the
  // descriptor; that thread reads EOF and closes it in cleanup().
  if (app.fd < 0) return;
  log("socsim: " + app.name + " takes no replies; connection ended");
  ::shutdown(app.fd, SHUT_RDWR);
}

void Soc::notify(App* app) {
  if (!app) return;
  // A pending wait is answered from here: the app's connection thread is
  // back in recv by now, waiting for the app's next request.
  if (app->wait.active && !app->dead) {
    kw_rep rep{};
    std::vector<uint8_t> out;
    long rc;
    if (eval_wait(*app, &rc, rep, out)) complete_wait(*app, rc, rep, out);
  }
  // Also wakes the app's own thread if it is asleep in sys_connect().
  app->cv.notify_all();
}

// A wait that cannot complete at once stays pending (the connection thread
// answers nothing); notify() or the deadline timer answers it.
long Soc::sys_wait(App& app, handle_t h, uint32_t timeout_ms, kw_rep& rep,
                   std::vector<uint8_t>& out) {
  auto it = app.handles.find(h);
  if (it == app.handles.end()) return ERR_BAD_HANDLE;
  if (it->second->kind == Kind::kMem) return ERR_INVALID_ARGS;
  // Fault switch "kernel.hset_wait_fail.<app>" = a negative code: the app's
  // next wait on a handle set fails with it (once; the switch clears).
  if (it->second->kind == Kind::kHset) {
    auto f = faults_.find("kernel.hset_wait_fail." + app.name);
    if (f != faults_.end()) {
      long code = fault_int(f->first);
      faults_.erase(f);
      if (code < 0) return code;
    }
  }
  PendingWait& w = app.wait;
  w.handle = h;
  w.obj = it->second;
  w.infinite = timeout_ms == INFINITE_TIME;
  // Milliseconds become nanoseconds, so 50 adds 50000000. With a time-out of 0 the deadline is
  // already reached when eval_wait() reads the clock, and the wait is answered at once.
  w.deadline = w.infinite ? 0 : now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
  long rc;
  if (eval_wait(app, &rc, rep, out)) {
    w.obj.reset();
    return rc;
  }
  w.active = true;
  // Ties the timer to this one wait. If the wait was answered and another has begun, the old timer
  // finds a different number and does nothing; the weak pointer covers an app that is gone.
  uint64_t seq = ++w.seq;
  if (!w.infinite) {
    std::weak_ptr<App> weak = app.weak_from_this();
    w.timer = schedule(w.deadline, [this, weak, seq] {
      auto a = weak.lock();
      if (!a || !a->wait.active || a->wait.seq != seq) return;
      // The timer is running right now, so complete_wait() must not try to cancel it.
      a->wait.timer = 0;
      kw_rep r{};
      std::vector<uint8_t> o;
      long code;
      if (eval_wait(*a, &code, r, o)) complete_wait(*a, code, r, o);
    }, true);
  }
  return kDeferred;
}

long Soc::sys_send(App& app, handle_t h, const std::vector<uint8_t>& data, int64_t nbytes,
                   int64_t nhandles) {
  // The data is the message followed by 4 bytes for each handle, with at most 8 handles: 10 bytes
  // and 2 handles must make 18.
  if (nbytes < 0 || nhandles < 0 || nhandles > 8 ||
      static_cast<uint64_t>(nbytes) + 4 * static_cast<uint64_t>(nhandles) != data.size())
    return ERR_INVALID_ARGS;
  auto it = app.handles.find(h);
  if (it == app.handles.end()) return ERR_BAD_HANDLE;
  if (it->second->kind != Kind::kChan) return ERR_INVALID_ARGS;
  auto end = std::static_pointer_cast<ChanEnd>(it->second);
  std::vector<std::shared_ptr<MemObject>> mems;
  for (int64_t i = 0; i < nhandles; ++i) {
    handle_t x;
    memcpy(&x, data.data() + nbytes + 4 * i, 4);
    auto hi = app.handles.find(x);
    if (hi == app.handles.end()) return ERR_BAD_HANDLE;
    if (hi->second->kind != Kind::kMem) return ERR_NOT_SUPPORTED;
    // The message carries the memory object itself and not the sender's handle number, so the
    // sender may close its handle straight after the send.
    mems.push_back(static_cast<MemHandle&>(*hi->second).mem);
  }
  std::span<const uint8_t> bytes(data.data(), static_cast<size_t>(nbytes));
  // Fault switch "kernel.send_rewrite.<app>" = "LEN[,OFF:HEX...]" (or
  // "kernel.send_rewrite.<app>.<port>": only on a channel opened on that
  // port): the app's next message is cut or zero-padded to LEN bytes and the
  // pieces written over it before delivery, once (the switch clears). The
  // sender is told its own length.
  auto f = faults_.find("kernel.send_rewrite." + app.name + "." + end->port);
  if (f == faults_.end()) f = faults_.find("kernel.send_rewrite." + app.name);
  if (f != faults_.end()) {
    // Copied because the next line destroys the entry that holds the text.
    const std::string value = f->second;
    faults_.erase(f);
    char* stop = nullptr;
    unsigned long len = strtoul(value.c_str(), &stop, 0);
    // With "8,0:ff" a message of 4 bytes goes out as 8, the first being 0xff, and the sender is
    // told 4. A value that does not parse is used up as well, and the message then goes out
    // unchanged.
    if (stop != value.c_str() && (*stop == '\0' || *stop == ',') && len <= kMaxMsg) {
      std::vector<uint8_t> rewritten(bytes.begin(), bytes.end());
      rewritten.resize(len, 0);
      if (*stop == ',') apply_patch(stop + 1, rewritten.data(), rewritten.size());
      long rc = kernel_send(end, rewritten, std::move(mems));
      return rc < 0 ? rc : nbytes;
    }
  }
  return kernel_send(end, bytes, std::move(mems));
}

long Soc::sys_read(App& app, const kw_req& req, kw_rep& rep, std::vector<uint8_t>& out) {
  const int64_t* a = req.arg;
  auto it = app.handles.find(static_cast<handle_t>(a[0]));
  if (it == app.handles.end()) return ERR_BAD_HANDLE;
  if (it->second->kind != Kind::kChan) return ERR_INVALID_ARGS;
  auto& end = static_cast<ChanEnd&>(*it->second);
  // Only a message already gotten can be read. Its bytes stay in place, so a long one can be read
  // in parts by offset.
  auto m = std::find_if(end.queue.begin(), end.queue.end(),
                        [&](const Msg& x) { return x.gotten && x.id == a[1]; });
  if (m == end.queue.end()) return ERR_INVALID_ARGS;
  if (a[2] < 0 || static_cast<uint64_t>(a[2]) > m->data.size() || a[3] < 0 || a[4] < 0)
    return ERR_INVALID_ARGS;
  size_t off = static_cast<size_t>(a[2]);
  // From a message of 100 bytes, offset 80 with room for 50 gives 20 bytes; offset 100 gives none
  // and is no error.
  size_t n = std::min<size_t>(m->data.size() - off, static_cast<size_t>(a[3]));
  out.assign(m->data.begin() + static_cast<ptrdiff_t>(off),
             m->data.begin() + static_cast<ptrdiff_t>(off + n));
  size_t nh = std::min<size_t>(m->handles.size(), static_cast<size_t>(a[4]));
  // Tested for all handles at once, so install() cannot fail halfway through the loop.
  if (app.handles.size() + nh > kMaxHandles) return ERR_NO_RESOURCES;
  for (size_t i = 0; i < nh; ++i) {
    auto mh = std::make_shared<MemHandle>();
    mh->mem = m->handles[i];
    handle_t x = static_cast<handle_t>(install(app, mh));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&x);
    out.insert(out.end(), p, p + 4);
  }
  // Handles that were passed on leave the message, so the next read continues with the rest and no
  // object is installed twice. Their numbers follow the message bytes in the reply.
  m->handles.erase(m->handles.begin(), m->handles.begin() + static_cast<ptrdiff_t>(nh));
  rep.val[1] = static_cast<int64_t>(nh);
  return static_cast<long>(n);
}

long Soc::sys_put(App& app, handle_t h, uint32_t id) {
  auto it = app.handles.find(h);
  if (it == app.handles.end()) return ERR_BAD_HANDLE;
  if (it->second->kind != Kind::kChan) return ERR_INVALID_ARGS;
  auto& end = static_cast<ChanEnd&>(*it->second);
  auto m = std::find_if(end.queue.begin(), end.queue.end(),
                        [&](const Msg& x) { return x.gotten && x.id == id; });
  if (m == end.queue.end()) return ERR_INVALID_ARGS;
  end.queue.erase(m);  // unread attached handles go with it
  // There is room in the queue again. A side whose send was refused for lack of it is told once,
  // by an event if it is an app and by its callback otherwise.
  if (auto peer = end.peer.lock(); peer && peer->send_blocked) {
    peer->send_blocked = false;
    if (peer->owner) {
      peer->send_unblocked = true;
      notify(peer->owner);
    } else if (peer->on_unblocked) {
      auto fn = peer->on_unblocked;
      fn();
    }
  }
  return NO_ERROR;
}

long Soc::sys_mmap_io(App& app, const kw_req& req, kw_rep& rep, int* out_fd) {
  const int64_t* a = req.arg;
  auto w = std::find_if(app.windows.begin(), app.windows.end(),
                        [&](const WindowSpec& s) { return s.id == a[0]; });
  if (w == app.windows.end()) return ERR_NOT_FOUND;
  if (a[1] <= 0 || static_cast<uint64_t>(a[1]) > w->size) return ERR_INVALID_ARGS;
  // Fault switch "kernel.mmap_fail.<app>" = "ID": every mapping of window ID
  // fails (ERR_NO_MEMORY); "ID:N": the N-th mapping of ID from now fails,
  // once (the switch counts down and then clears).
  if (auto f = faults_.find("kernel.mmap_fail." + app.name); f != faults_.end()) {
    long id = 0, nth = 0;
    // "3:2" lets one mapping of window 3 through and becomes "3:1", which makes the next one fail
    // and clears the switch. A mapping of another window leaves the count alone.
    int n = sscanf(f->second.c_str(), "%li:%li", &id, &nth);
    if (n >= 1 && id == static_cast<long>(w->id)) {
      if (n == 1) return ERR_NO_MEMORY;
      if (nth <= 1) {
        faults_.erase(f);
        return ERR_NO_MEMORY;
      }
      f->second = std::to_string(id) + ":" + std::to_string(nth - 1);
    }
  }
  if ((a[2] & KESLIN_MMAP_FLAG_PROT_WRITE) && !w->writable) return ERR_ACCESS_DENIED;
  rep.val[1] = w->size;
  rep.val[2] = w->id;
  if (!w->device.empty()) {
    // 1 stands for a register window, whose accesses come back as requests with the window's id as
    // token; 2 below stands for memory that is mapped through the descriptor.
    rep.val[0] = 1;
    rep.val[3] = w->offset;
    // Published registers travel as a read-only memory the shim reads in place.
    auto shm = std::dynamic_pointer_cast<ShmObject>(devices_[w->device]->published());
    if (shm) {
      rep.val[4] = static_cast<int64_t>(shm->size());
      // The size of the register words, rounded up to whole words: 10 bytes give 12. The bits that
      // Device::define_registers() sets for polled registers begin right there.
      rep.val[5] = (devices_[w->device]->size() + 3) / 4 * 4;
      *out_fd = shm->share_fd(false);
    }
    return NO_ERROR;
  }
  auto m = memories_.find(w->memory);
  if (m == memories_.end()) return ERR_NOT_FOUND;
  rep.val[0] = 2;
  rep.val[3] = w->offset;
  *out_fd = m->second.shm->share_fd(w->writable);
  return *out_fd < 0 ? ERR_NO_RESOURCES : NO_ERROR;
}

long Soc::sys_prepare_dma(App& app, const kw_req& req, const std::vector<uint8_t>& data,
                          std::vector<uint8_t>& out) {
  uint64_t va = static_cast<uint64_t>(req.arg[0]);
  int64_t size = req.arg[1];
  uint32_t flags = static_cast<uint32_t>(req.arg[2]);
  int64_t max = req.arg[3];
  if (size <= 0 || static_cast<uint64_t>(size) > kMaxDma || !(flags & KESLIN_DMA_FLAG_BIDIRECTIONAL) ||
      (flags & ~7u) || max <= 0)
    return ERR_INVALID_ARGS;
  bool to_dev = flags & KESLIN_DMA_FLAG_TO_DEVICE;
  // Data must come exactly when the buffer goes to the device, and then it must have the buffer's
  // full size.
  if (to_dev != !data.empty() || (to_dev && data.size() != static_cast<uint64_t>(size)))
    return ERR_INVALID_ARGS;
  // Fault switch "kernel.dma_fail.<app>" = "N": the app's N-th DMA
  // preparation from now fails with ERR_NO_MEMORY, once (the switch counts
  // down and then clears).
  if (auto f = faults_.find("kernel.dma_fail." + app.name); f != faults_.end()) {
    long nth = strtol(f->second.c_str(), nullptr, 0);
    if (nth <= 1) {
      faults_.erase(f);
      return ERR_NO_MEMORY;
    }
    f->second = std::to_string(nth - 1);
  }
  DmaRegion r;
  r.size = static_cast<uint64_t>(size);
  r.flags = flags;
  // Fault switch "kernel.dma_contiguous.<app>" = 1: the pages of a buffer
  // lie contiguously, so a multi-range preparation gives one range.
  bool contiguous = false;
  if (auto f = faults_.find("kernel.dma_contiguous." + app.name); f != faults_.end())
    contiguous = fault_int(f->first) != 0;
  if ((flags & KESLIN_DMA_FLAG_MULTI_RANGE) && !contiguous) {
    for (uint64_t off = 0; off < r.size;) {
      // Each range ends at a page boundary of the app's address: 0x300 bytes at 0x1F00 give 0x100
      // bytes up to 0x2000 and then 0x200.
      uint64_t len = std::min(r.size - off, kPage - ((va + off) % kPage));
      r.chunks.push_back({off, 0, static_cast<uint32_t>(len)});
      off += len;
    }
  } else {
    r.chunks.push_back({0, 0, static_cast<uint32_t>(r.size)});
  }
  // Refused before anything changes, so a caller with too small an array keeps an earlier region
  // at this address.
  if (r.chunks.size() > static_cast<uint64_t>(max)) return ERR_NOT_ENOUGH_BUFFER;
  // Preparing the same address again replaces its region. The old one is freed before the total is
  // summed, so it does not count against the limit; it is also gone if the new one fails below.
  if (auto old = app.dma.find(va); old != app.dma.end()) {
    for (auto& c : old->second.chunks) phys_free(c.paddr);
    app.dma.erase(old);
  }
  uint64_t total = r.size;
  for (const auto& [a, region] : app.dma) total += region.size;
  if (total > kMaxDmaPerApp) return ERR_NO_MEMORY;
  for (auto& c : r.chunks) {
    c.paddr = phys_alloc(c.len);
    if (!c.paddr) {
      // Address 0 means not allocated, so this releases just the ranges obtained so far.
      for (auto& d : r.chunks)
        if (d.paddr) phys_free(d.paddr);
      return ERR_NO_MEMORY;
    }
    if (to_dev) phys_write(c.paddr, data.data() + c.off, c.len);
    uint64_t at;
    // sys_finish_dma() returns what written lists, so the copy made here must not pass for a write
    // by a device.
    if (PhysRegion* b = phys_find(c.paddr, c.len, &at)) b->written.clear();  // the kernel's copy
    kw_range k{c.paddr, c.len, 0};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&k);
    out.insert(out.end(), p, p + sizeof k);
  }
  long n = static_cast<long>(r.chunks.size());
  app.dma.emplace(va, std::move(r));
  return n;
}

long Soc::sys_finish_dma(App& app, const kw_req& req, std::vector<uint8_t>& out) {
  uint64_t va = static_cast<uint64_t>(req.arg[0]);
  auto it = app.dma.find(va);
  if (it == app.dma.end() || static_cast<int64_t>(it->second.size) != req.arg[1])
    return ERR_INVALID_ARGS;
  DmaRegion& r = it->second;
  // Only what a device wrote travels back, as pieces {64-bit offset in the
  // buffer, 64-bit length, the bytes}: a buffer the device only read (one
  // the app may see read-only) gets nothing written.
  if ((static_cast<uint32_t>(req.arg[2]) & r.flags) & KESLIN_DMA_FLAG_FROM_DEVICE) {
    // Scattered writes that would not fit one reply go back as one piece
    // per range, from the first byte written to the last.
    for (bool whole : {false, true}) {
      // The first pass makes a piece of each written span; the second runs only if the result
      // exceeds KW_MAX_DATA. Spans 0 to 4 and 100 to 104 are two pieces of 4 bytes at first, then
      // one of 104, which includes the untouched bytes between them.
      out.clear();
      for (auto& c : r.chunks) {
        uint64_t at;
        PhysRegion* b = phys_find(c.paddr, c.len, &at);
        if (!b || b->written.empty()) continue;
        std::map<uint64_t, uint64_t> span;
        if (whole) span.emplace(b->written.begin()->first, b->written.rbegin()->second);
        for (auto [start, end] : whole ? span : b->written) {
          // A span may reach past the range, so it is cut at the range's length.
          end = std::min<uint64_t>(end, c.len);
          if (start >= end) continue;
          uint64_t piece[2] = {c.off + start, end - start};
          const uint8_t* p = reinterpret_cast<const uint8_t*>(piece);
          out.insert(out.end(), p, p + sizeof piece);
          out.insert(out.end(), b->ptr + start, b->ptr + end);
        }
      }
      if (out.size() <= KW_MAX_DATA) break;
    }
  }
  // The region goes whichever direction was asked for, so it can be finished only once.
  for (auto& c : r.chunks) phys_free(c.paddr);
  app.dma.erase(it);
  return NO_ERROR;
}

}  // namespace socsim
