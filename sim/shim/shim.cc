// The shim: carries every keslin system call to the simulator over one
// SOCK_SEQPACKET socket per connection (wire.h). An app launched by the
// simulator finds its socket in KESLIN_SOCKET_FD and is connected before main;
// a test client attaches later through keslin/shim.h.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "keslin/mmio.h"
#include "keslin/shim.h"
#include "keslin/syscalls.h"
#include "fdmsg.h"
#include "wire.h"

static_assert(sizeof(keslin_dma_pmem) == 16, "keslin_dma_pmem layout");

namespace {

constexpr uintptr_t kPage = 4096;

struct Window {
  uintptr_t base;
  size_t size;  // mapped length (page rounded)
  uint32_t token;
  bool registers;
  int fd;  // memory windows, memory handles and memrefs: backing fd, else -1
  size_t fd_offset;
  keslin_shim_conn* conn;
  bool owned = true;  // false for memrefs: the memory stays the app's
  bool read_only = false;  // mapped without write access
  // Register windows whose block publishes registers: the block's published
  // words (mapped read-only), the bitmap of which are, this window's offset
  // in the block and its true size.
  const uint32_t* published = nullptr;
  const uint8_t* published_bits = nullptr;
  size_t published_len = 0;
  uint32_t block_offset = 0;
  uint32_t window_size = 0;
};

std::mutex g_windows_mu;
std::vector<Window> g_windows;

}  // namespace

// A message whose bytes came with get_msg: read_msg serves it locally and
// put_msg is posted.
struct PrefetchedMsg {
  handle_t chan;
  uint32_t id;
  uint32_t num_handles;
  std::vector<uint8_t> data;
};

struct keslin_shim_conn {
  int fd;
  std::mutex mu;
  uint8_t uuid[16];
  uint32_t cpu;
  std::vector<uint8_t> rbuf;
  std::mutex cache_mu;
  std::vector<PrefetchedMsg> cache;  // taken messages (read_msg, put_msg local)
  std::vector<PrefetchedMsg> peeks;  // next message per channel, from a wait
  // A register write has been posted and no answered call followed it yet:
  // the next register read goes to the simulator (guarded by mu).
  bool write_posted = false;
  // A get_msg served from a peek whose KW_TAKE_MSG has not gone out yet; it
  // goes with the next request (guarded by mu).
  bool take_pending = false;
  handle_t take_chan = 0;
  uint32_t take_id = 0;
};

namespace {

keslin_shim_conn* g_default = nullptr;
std::mutex g_conns_mu;
std::vector<keslin_shim_conn*> g_conns;  // attached test-client connections
thread_local keslin_shim_conn* t_current = nullptr;

keslin_shim_conn* current() { return t_current ? t_current : g_default; }

bool send_all(int fd, const kw_req& req, const void* data, const int* fds,
              uint32_t nfds) {
  size_t len = req.data_len;
  size_t first = std::min<size_t>(len, KW_CHUNK);
  iovec iov[2] = {{const_cast<kw_req*>(&req), sizeof req},
                  {const_cast<void*>(data), first}};
  ssize_t n = keslin_wire::send_fds(fd, iov, first ? 2 : 1, fds, nfds);
  if (n < 0) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data) + first;
  for (size_t done = first; done < len;) {
    size_t chunk = std::min<size_t>(len - done, KW_CHUNK);
    do n = send(fd, p, chunk, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    done += chunk;
    p += chunk;
  }
  return true;
}

// Receives one reply; data lands in conn->rbuf, an attached fd in *fd_out.
bool recv_rep(keslin_shim_conn* c, kw_rep* rep, int* fd_out) {
  if (fd_out) *fd_out = -1;
  if (c->rbuf.size() < KW_CHUNK) c->rbuf.resize(KW_CHUNK);
  iovec iov[2] = {{rep, sizeof *rep}, {c->rbuf.data(), KW_CHUNK}};
  int fds[keslin_wire::kMaxFds];
  unsigned nfds = 0;
  ssize_t n = keslin_wire::recv_fds(c->fd, iov, 2, fds, &nfds);
  for (unsigned i = 0; i < nfds; ++i) {
    if (fd_out && *fd_out < 0) *fd_out = fds[i];
    else close(fds[i]);
  }
  if (n < static_cast<ssize_t>(sizeof *rep)) return false;
  size_t len = rep->data_len;
  if (len > KW_MAX_DATA) return false;
  size_t got = static_cast<size_t>(n) - sizeof *rep;
  if (len > KW_CHUNK) c->rbuf.resize(len);
  while (got < len) {
    do n = recv(c->fd, c->rbuf.data() + got, len - got, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

kw_req make(uint32_t op, int64_t a0 = 0, int64_t a1 = 0, int64_t a2 = 0,
            int64_t a3 = 0, int64_t a4 = 0);

// Sends the pending take of `c` (mu held), unless `req` is the release of
// that very message, which then takes it too.
void flush_take(keslin_shim_conn* c, kw_req* req) {
  if (!c->take_pending) return;
  c->take_pending = false;
  if (req && req->op == KW_PUT_MSG && req->arg[0] == c->take_chan && req->arg[1] == c->take_id) {
    req->arg[2] = 1;
    return;
  }
  kw_req t = make(KW_TAKE_MSG, c->take_chan, c->take_id);
  t.flags = KW_NO_REPLY;
  send_all(c->fd, t, nullptr, nullptr, 0);
}

// One call: request out, reply in (unless posted). Returns the result.
long call(keslin_shim_conn* c, kw_req& req, const void* data = nullptr,
          kw_rep* rep_out = nullptr, int* fd_out = nullptr,
          const int* fds = nullptr, uint32_t nfds = 0) {
  if (fd_out) *fd_out = -1;
  if (!c) return ERR_NOT_READY;
  req.nfds = nfds;
  std::lock_guard<std::mutex> lock(c->mu);
  flush_take(c, &req);
  if (!send_all(c->fd, req, data, fds, nfds)) return ERR_IO;
  if (req.flags & KW_NO_REPLY) {
    if (req.op == KW_MMIO_WRITE) c->write_posted = true;
    return 0;
  }
  kw_rep rep;
  if (!recv_rep(c, &rep, fd_out)) return ERR_IO;
  c->write_posted = false;  // everything sent before has been handled
  if (rep_out) *rep_out = rep;
  return static_cast<long>(rep.result);
}

kw_req make(uint32_t op, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4) {
  kw_req r{};
  r.op = op;
  r.arg[0] = a0;
  r.arg[1] = a1;
  r.arg[2] = a2;
  r.arg[3] = a3;
  r.arg[4] = a4;
  return r;
}

long call_path(uint32_t op, const char* path, int64_t a0, int64_t a1 = 0,
               int64_t a2 = 0) {
  if (!path) return ERR_INVALID_ARGS;
  size_t len = strnlen(path, 257);
  if (len == 0 || len > 256) return ERR_INVALID_ARGS;
  kw_req r = make(op, a0, a1, a2);
  r.data_len = static_cast<uint32_t>(len);
  return call(current(), r, path);
}

// The register window containing [addr, addr+4), if any; `published` (when
// given) is set to the word's published copy, or null.
bool find_register_window(uintptr_t addr, keslin_shim_conn** c, uint32_t* token,
                          uint32_t* offset, const uint32_t** published = nullptr) {
  std::lock_guard<std::mutex> lock(g_windows_mu);
  for (const Window& w : g_windows) {
    if (w.registers && addr >= w.base && addr - w.base < w.size) {
      *c = w.conn;
      *token = w.token;
      *offset = static_cast<uint32_t>(addr - w.base);
      if (published) {
        *published = nullptr;
        uint32_t at = w.block_offset + *offset;
        if (w.published && *offset % 4 == 0 && *offset < w.window_size &&
            (w.published_bits[at / 32] >> (at / 4 % 8) & 1))
          *published = w.published + at / 4;
      }
      return true;
    }
  }
  return false;
}

// Unmaps what the shim mapped for a window (with g_windows_mu held).
void release_window(const Window& w) {
  if (w.owned) munmap(reinterpret_cast<void*>(w.base), w.size);
  if (w.fd >= 0) close(w.fd);
  if (w.published) munmap(const_cast<uint32_t*>(w.published), w.published_len);
}

void add_window(const Window& w) {
  std::lock_guard<std::mutex> lock(g_windows_mu);
  g_windows.push_back(w);
}

// False when [addr, addr + len) touches a window the app may not write.
bool writable_range(uintptr_t addr, size_t len) {
  std::lock_guard<std::mutex> lock(g_windows_mu);
  for (const Window& w : g_windows)
    if ((w.read_only || w.registers) && addr < w.base + w.size && w.base < addr + len)
      return false;
  return true;
}

keslin_shim_conn* hello(int fd) {
  auto* c = new keslin_shim_conn;
  c->fd = fd;
  kw_req r = make(KW_HELLO);
  kw_rep rep;
  if (call(c, r, nullptr, &rep) < 0 || rep.data_len < 16) {
    close(fd);
    delete c;
    return nullptr;
  }
  memcpy(c->uuid, c->rbuf.data(), 16);
  c->cpu = static_cast<uint32_t>(rep.val[0]);
  return c;
}

void on_abort(int) {
  // An abort ends the app with status 127, reported like keslin_exit.
  keslin_shim_conn* c = g_default;
  if (c) {
    kw_req r = make(KW_EXIT, 127);
    r.flags = KW_NO_REPLY;
    send(c->fd, &r, sizeof r, MSG_NOSIGNAL);
  }
  _exit(127);
}

__attribute__((constructor)) void keslin_shim_init() {
  const char* env = getenv("KESLIN_SOCKET_FD");
  if (!env) return;
  char* end = nullptr;
  long fd = strtol(env, &end, 10);
  unsetenv("KESLIN_SOCKET_FD");
  if (!end || *end || fd < 0) return;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  g_default = hello(static_cast<int>(fd));
  if (!g_default) {
    static const char msg[] = "keslin: no answer from the simulator\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(126);
  }
  struct sigaction sa {};
  sa.sa_handler = on_abort;
  sigaction(SIGABRT, &sa, nullptr);
}

}  // namespace

// --- Host control ------------------------------------------------------------

extern "C" keslin_shim_conn* keslin_shim_attach(int fd) {
  keslin_shim_conn* c = hello(fd);
  if (c) {
    std::lock_guard<std::mutex> lock(g_conns_mu);
    g_conns.push_back(c);
  }
  return c;
}

extern "C" void keslin_shim_sync_all(void) {
  std::lock_guard<std::mutex> lock(g_conns_mu);
  for (keslin_shim_conn* c : g_conns) {
    // A connection in a call has had its earlier requests handled already.
    std::unique_lock<std::mutex> busy(c->mu, std::try_to_lock);
    if (!busy.owns_lock()) continue;
    kw_req r = make(KW_GETTIME);
    kw_rep rep;
    if (send_all(c->fd, r, nullptr, nullptr, 0)) recv_rep(c, &rep, nullptr);
  }
}

extern "C" void keslin_shim_use(keslin_shim_conn* c) {
  t_current = c;
  g_default = c;
}

extern "C" void keslin_shim_detach(keslin_shim_conn* c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(g_conns_mu);
    g_conns.erase(std::remove(g_conns.begin(), g_conns.end(), c), g_conns.end());
  }
  {
    std::lock_guard<std::mutex> lock(g_windows_mu);
    auto it = std::remove_if(g_windows.begin(), g_windows.end(), [&](const Window& w) {
      if (w.conn != c) return false;
      release_window(w);
      return true;
    });
    g_windows.erase(it, g_windows.end());
  }
  if (t_current == c) t_current = nullptr;
  if (g_default == c) g_default = nullptr;
  close(c->fd);
  delete c;
}

extern "C" void keslin_shim_identity(const keslin_shim_conn* c, uint8_t uuid[16],
                                     uint32_t* cpu) {
  memcpy(uuid, c->uuid, 16);
  *cpu = c->cpu;
}

// --- IPC ---------------------------------------------------------------------

extern "C" long keslin_port_create(const char* path, uint32_t num_recv_bufs,
                                   size_t recv_buf_size, uint32_t flags) {
  return call_path(KW_PORT_CREATE, path, num_recv_bufs,
                   static_cast<int64_t>(recv_buf_size), flags);
}

extern "C" long keslin_connect(const char* path, uint32_t flags) {
  return call_path(KW_CONNECT, path, flags);
}

extern "C" long keslin_accept(handle_t port, uuid_t* peer_uuid) {
  keslin_shim_conn* c = current();
  kw_req r = make(KW_ACCEPT, port);
  kw_rep rep;
  long rc = call(c, r, nullptr, &rep);
  if (rc >= 0 && peer_uuid && rep.data_len >= 16) memcpy(peer_uuid->bytes, c->rbuf.data(), 16);
  return rc;
}

namespace {

constexpr size_t kMaxPrefetched = 16;

// Removes and returns the cached message (chan, id), if any.
bool take_prefetched(keslin_shim_conn* c, handle_t chan, uint32_t id) {
  std::lock_guard<std::mutex> lock(c->cache_mu);
  for (auto it = c->cache.begin(); it != c->cache.end(); ++it)
    if (it->chan == chan && it->id == id) {
      c->cache.erase(it);
      return true;
    }
  return false;
}

}  // namespace

extern "C" long keslin_close(handle_t handle) {
  keslin_shim_conn* c = current();
  if (c) {
    std::lock_guard<std::mutex> lock(c->cache_mu);
    for (auto* v : {&c->cache, &c->peeks})
      v->erase(std::remove_if(v->begin(), v->end(),
                              [&](const PrefetchedMsg& m) { return m.chan == handle; }),
               v->end());
  }
  kw_req r = make(KW_CLOSE, handle);
  return call(c, r);
}

extern "C" long keslin_handle_set_create(void) {
  kw_req r = make(KW_HSET_CREATE);
  return call(current(), r);
}

extern "C" long keslin_handle_set_ctrl(handle_t hset, uint32_t cmd, struct uevent* evt) {
  if (!evt) return ERR_INVALID_ARGS;
  kw_req r = make(KW_HSET_CTRL, hset, cmd, evt->handle, evt->event,
                  static_cast<int64_t>(reinterpret_cast<uintptr_t>(evt->cookie)));
  return call(current(), r);
}

extern "C" long keslin_wait(handle_t handle, struct uevent* event, uint32_t timeout_ms) {
  if (!event) return ERR_INVALID_ARGS;
  keslin_shim_conn* c = current();
  kw_req r = make(KW_WAIT, handle, timeout_ms);
  kw_rep rep;
  long rc = call(c, r, nullptr, &rep);
  if (rc >= 0) {
    event->handle = static_cast<handle_t>(rep.val[0]);
    event->event = static_cast<uint32_t>(rep.val[1]);
    event->cookie = reinterpret_cast<void*>(static_cast<uintptr_t>(rep.val[2]));
    uint32_t len = static_cast<uint32_t>(rep.val[5]);
    if (rep.val[3] == 1 && rep.data_len == len) {
      PrefetchedMsg m{event->handle, static_cast<uint32_t>(rep.val[4]),
                      static_cast<uint32_t>(rep.val[5] >> 32),
                      std::vector<uint8_t>(c->rbuf.begin(), c->rbuf.begin() + len)};
      std::lock_guard<std::mutex> lock(c->cache_mu);
      auto it = std::find_if(c->peeks.begin(), c->peeks.end(),
                             [&](const PrefetchedMsg& p) { return p.chan == m.chan; });
      if (it != c->peeks.end()) *it = std::move(m);
      else c->peeks.push_back(std::move(m));
    }
  }
  return rc;
}

extern "C" long keslin_get_msg(handle_t chan, ipc_msg_info_t* info) {
  if (!info) return ERR_INVALID_ARGS;
  keslin_shim_conn* c = current();
  if (c) {
    // The message a wait showed: only this app takes messages from its
    // channels, so it is still the next one; taking it needs no answer.
    std::unique_lock<std::mutex> lock(c->cache_mu);
    auto it = std::find_if(c->peeks.begin(), c->peeks.end(),
                           [&](const PrefetchedMsg& p) { return p.chan == chan; });
    if (it != c->peeks.end()) {
      PrefetchedMsg m = std::move(*it);
      c->peeks.erase(it);
      info->len = static_cast<uint32_t>(m.data.size());
      info->id = m.id;
      info->num_handles = m.num_handles;
      if (c->cache.size() >= kMaxPrefetched) c->cache.erase(c->cache.begin());
      c->cache.push_back(std::move(m));
      lock.unlock();
      // The take goes with the next request (with put_msg, as one).
      std::lock_guard<std::mutex> call_lock(c->mu);
      flush_take(c, nullptr);
      c->take_pending = true;
      c->take_chan = chan;
      c->take_id = info->id;
      return NO_ERROR;
    }
  }
  kw_req r = make(KW_GET_MSG, chan);
  kw_rep rep;
  long rc = call(c, r, nullptr, &rep);
  if (rc >= 0) {
    info->len = static_cast<uint32_t>(rep.val[0]);
    info->id = static_cast<uint32_t>(rep.val[1]);
    info->num_handles = static_cast<uint32_t>(rep.val[2]);
    if (rep.val[3] == 1 && rep.data_len == info->len) {
      std::lock_guard<std::mutex> lock(c->cache_mu);
      if (c->cache.size() >= kMaxPrefetched) c->cache.erase(c->cache.begin());
      c->cache.push_back({chan, info->id, info->num_handles,
                          std::vector<uint8_t>(c->rbuf.begin(), c->rbuf.begin() + info->len)});
    }
  }
  return rc;
}

extern "C" long keslin_read_msg(handle_t chan, uint32_t msg_id, uint32_t offset,
                                ipc_msg_t* msg) {
  if (!msg || (msg->num_iov && !msg->iov) || (msg->num_handles && !msg->handles))
    return ERR_INVALID_ARGS;
  uint64_t cap = 0;
  for (uint32_t i = 0; i < msg->num_iov; ++i) {
    if (msg->iov[i].iov_len && !msg->iov[i].iov_base) return ERR_INVALID_ARGS;
    cap += msg->iov[i].iov_len;
  }
  if (cap > KW_MAX_DATA) cap = KW_MAX_DATA;
  keslin_shim_conn* c = current();
  if (c) {
    std::lock_guard<std::mutex> lock(c->cache_mu);
    for (const PrefetchedMsg& m : c->cache) {
      if (m.chan != chan || m.id != msg_id) continue;
      if (m.num_handles && msg->num_handles) break;  // handles come from the kernel
      if (offset > m.data.size()) return ERR_INVALID_ARGS;
      size_t left = std::min<size_t>(m.data.size() - offset, static_cast<size_t>(cap));
      long n = static_cast<long>(left);
      const uint8_t* p = m.data.data() + offset;
      for (uint32_t i = 0; i < msg->num_iov && left; ++i) {
        size_t k = std::min(left, msg->iov[i].iov_len);
        memcpy(msg->iov[i].iov_base, p, k);
        p += k;
        left -= k;
      }
      return n;
    }
  }
  kw_req r = make(KW_READ_MSG, chan, msg_id, offset, static_cast<int64_t>(cap),
                  msg->num_handles);
  kw_rep rep;
  long rc = call(c, r, nullptr, &rep);
  if (rc < 0) return rc;
  size_t n = static_cast<size_t>(rc);
  size_t nh = static_cast<size_t>(rep.val[1]);
  if (n > cap || nh > msg->num_handles || n + nh * 4 > rep.data_len) return ERR_IO;
  const uint8_t* p = c->rbuf.data();
  size_t left = n;
  for (uint32_t i = 0; i < msg->num_iov && left; ++i) {
    size_t k = std::min(left, msg->iov[i].iov_len);
    memcpy(msg->iov[i].iov_base, p, k);
    p += k;
    left -= k;
  }
  for (size_t i = 0; i < nh; ++i) memcpy(&msg->handles[i], c->rbuf.data() + n + 4 * i, 4);
  return rc;
}

extern "C" long keslin_put_msg(handle_t chan, uint32_t msg_id) {
  keslin_shim_conn* c = current();
  kw_req r = make(KW_PUT_MSG, chan, msg_id);
  // A message known to be taken needs no answer: its release cannot fail.
  if (c && take_prefetched(c, chan, msg_id)) r.flags = KW_NO_REPLY;
  return call(c, r);
}

extern "C" long keslin_send_msg(handle_t chan, ipc_msg_t* msg) {
  if (!msg || (msg->num_iov && !msg->iov) || (msg->num_handles && !msg->handles))
    return ERR_INVALID_ARGS;
  uint64_t total = 0;
  for (uint32_t i = 0; i < msg->num_iov; ++i) {
    if (msg->iov[i].iov_len && !msg->iov[i].iov_base) return ERR_INVALID_ARGS;
    total += msg->iov[i].iov_len;
  }
  if (msg->num_handles > 8) return ERR_INVALID_ARGS;
  if (total + 4ull * msg->num_handles > KW_MAX_DATA) return ERR_TOO_BIG;
  std::vector<uint8_t> buf(static_cast<size_t>(total) + 4 * msg->num_handles);
  uint8_t* p = buf.data();
  for (uint32_t i = 0; i < msg->num_iov; ++i) {
    if (msg->iov[i].iov_len) memcpy(p, msg->iov[i].iov_base, msg->iov[i].iov_len);
    p += msg->iov[i].iov_len;
  }
  for (uint32_t i = 0; i < msg->num_handles; ++i) memcpy(p + 4 * i, &msg->handles[i], 4);
  kw_req r = make(KW_SEND_MSG, chan, static_cast<int64_t>(total), msg->num_handles);
  r.data_len = static_cast<uint32_t>(buf.size());
  return call(current(), r, buf.data());
}

extern "C" long keslin_write(handle_t handle, const void* buf, size_t len) {
  if (!buf && len) return ERR_INVALID_ARGS;
  if (len > KW_MAX_DATA) return ERR_TOO_BIG;
  kw_req r = make(KW_WRITE, handle);
  r.data_len = static_cast<uint32_t>(len);
  return call(current(), r, buf);
}

// --- Memory ------------------------------------------------------------------

static size_t page_round(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

extern "C" long keslin_mmap(void** addr_out, size_t size, uint32_t flags, handle_t handle) {
  if (!addr_out || size == 0) return ERR_INVALID_ARGS;
  keslin_shim_conn* c = current();
  bool io = flags & KESLIN_MMAP_FLAG_IO_HANDLE;
  kw_req r = make(io ? KW_MMAP_IO : KW_MMAP_HANDLE, handle, static_cast<int64_t>(size), flags);
  kw_rep rep;
  int fd = -1;
  long rc = call(c, r, nullptr, &rep, &fd);
  if (rc < 0) {
    if (fd >= 0) close(fd);
    return rc;
  }
  size_t len = page_round(size);
  bool registers = io && rep.val[0] == 1;
  Window pub{};
  if (registers && fd >= 0) {
    // The block's published registers, read in place.
    size_t plen = static_cast<size_t>(rep.val[4]), bits_at = static_cast<size_t>(rep.val[5]);
    void* q = bits_at < plen ? mmap(nullptr, plen, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    fd = -1;
    if (q != MAP_FAILED) {
      pub.published = static_cast<const uint32_t*>(q);
      pub.published_bits = static_cast<const uint8_t*>(q) + bits_at;
      pub.published_len = plen;
      pub.block_offset = static_cast<uint32_t>(rep.val[3]);
      pub.window_size = static_cast<uint32_t>(rep.val[1]);
    }
  }
  int prot = 0;
  if (!registers) {
    if (fd < 0) return ERR_IO;
    bool writable = io ? (flags & KESLIN_MMAP_FLAG_PROT_WRITE) != 0
                       : rep.val[3] != 0 && (flags & KESLIN_MMAP_FLAG_PROT_WRITE);
    prot = PROT_READ | (writable ? PROT_WRITE : 0);
  }
  // A window's token is its id; a memory handle may start inside its memory.
  uint32_t token = io ? static_cast<uint32_t>(rep.val[2]) : 0;
  size_t offset = static_cast<size_t>(io ? (registers ? 0 : rep.val[3]) : rep.val[2]);
  void* p = registers
                ? mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                : mmap(nullptr, len, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    if (fd >= 0) close(fd);
    return ERR_NO_MEMORY;
  }
  Window w{reinterpret_cast<uintptr_t>(p), len, token, registers, fd, offset, c};
  w.read_only = !registers && !(prot & PROT_WRITE);
  w.published = pub.published;
  w.published_bits = pub.published_bits;
  w.published_len = pub.published_len;
  w.block_offset = pub.block_offset;
  w.window_size = pub.window_size;
  add_window(w);
  *addr_out = p;
  return NO_ERROR;
}

extern "C" long keslin_munmap(void* addr, size_t size) {
  (void)size;
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  std::lock_guard<std::mutex> lock(g_windows_mu);
  for (auto it = g_windows.begin(); it != g_windows.end(); ++it) {
    if (it->base == a && it->owned) {
      release_window(*it);
      g_windows.erase(it);
      return NO_ERROR;
    }
  }
  return ERR_INVALID_ARGS;
}

// Whether [a, a + size) is still mapped from `fd`. The app may have unmapped
// memory it once shared and mapped something else at the same address; the
// shim sees only its own mappings, so it asks the process's map.
static bool still_mapped_from(uintptr_t a, size_t size, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return false;
  bool covered = false;
  char line[512];
  while (fgets(line, sizeof line, maps)) {
    unsigned long lo = 0, hi = 0, ino = 0;
    if (sscanf(line, "%lx-%lx %*s %*s %*s %lu", &lo, &hi, &ino) != 3) continue;
    if (a >= lo && a < hi) {
      covered = ino == static_cast<unsigned long>(st.st_ino) && a + size <= hi;
      break;
    }
  }
  fclose(maps);
  return covered;
}

extern "C" long keslin_memref_create(void* addr, size_t size, uint32_t flags) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  if (!addr || size == 0 || (a & (kPage - 1)) || (size & (kPage - 1)) ||
      !(flags & (KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE)))
    return ERR_INVALID_ARGS;
  keslin_shim_conn* c = current();
  if (!c) return ERR_NOT_READY;
  int fd = -1;
  size_t off = 0;
  {
    // Memory that is shared already (a mapped handle or an earlier memref)
    // is passed as it is; other memory becomes shared in place.
    std::lock_guard<std::mutex> lock(g_windows_mu);
    for (auto it = g_windows.begin(); it != g_windows.end();) {
      const Window& w = *it;
      if (!w.registers && w.fd >= 0 && a >= w.base && a + size <= w.base + w.size) {
        if (!w.owned && !still_mapped_from(a, size, w.fd)) {
          // A memref whose pages the app has unmapped since: forget it.
          release_window(w);
          it = g_windows.erase(it);
          continue;
        }
        fd = w.fd;
        off = w.fd_offset + (a - w.base);
      }
      ++it;
    }
  }
  if (fd < 0) {
    // Sealed against resizing: the simulator maps it too. A read-only
    // reference is also sealed against writing: these pages stay writable
    // through this mapping only.
    fd = memfd_create("keslin-memref", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return ERR_NO_MEMORY;
    int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL |
                ((flags & KESLIN_MEMREF_FLAG_WRITE) ? 0 : F_SEAL_FUTURE_WRITE);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        pwrite(fd, addr, size, 0) != static_cast<ssize_t>(size) ||
        mmap(addr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED ||
        fcntl(fd, F_ADD_SEALS, seals) != 0) {
      close(fd);
      return ERR_NO_MEMORY;
    }
    add_window({a, size, 0, false, fd, 0, c, false});
  }
  kw_req r = make(KW_MEMREF, static_cast<int64_t>(size), flags, static_cast<int64_t>(off));
  return call(c, r, nullptr, nullptr, nullptr, &fd, 1);
}

extern "C" long keslin_prepare_dma(void* addr, size_t size, uint32_t flags,
                                   struct keslin_dma_pmem* pmem, uint32_t max_ranges) {
  if (!addr || size == 0 || size > KW_MAX_DATA || !pmem || max_ranges == 0 ||
      !(flags & KESLIN_DMA_FLAG_BIDIRECTIONAL))
    return ERR_INVALID_ARGS;
  keslin_shim_conn* c = current();
  kw_req r = make(KW_PREPARE_DMA, static_cast<int64_t>(reinterpret_cast<uintptr_t>(addr)),
                  static_cast<int64_t>(size), flags, max_ranges);
  bool to_dev = flags & KESLIN_DMA_FLAG_TO_DEVICE;
  r.data_len = to_dev ? static_cast<uint32_t>(size) : 0;
  long rc = call(c, r, to_dev ? addr : nullptr);
  if (rc <= 0) return rc;
  if (static_cast<uint32_t>(rc) > max_ranges) return ERR_IO;
  for (long i = 0; i < rc; ++i) {
    kw_range k;
    memcpy(&k, c->rbuf.data() + 16 * i, 16);
    pmem[i].paddr = k.paddr;
    pmem[i].size = k.size;
    pmem[i].reserved = 0;
  }
  return rc;
}

extern "C" long keslin_finish_dma(void* addr, size_t size, uint32_t flags) {
  if (!addr || size == 0) return ERR_INVALID_ARGS;
  keslin_shim_conn* c = current();
  kw_req r = make(KW_FINISH_DMA, static_cast<int64_t>(reinterpret_cast<uintptr_t>(addr)),
                  static_cast<int64_t>(size), flags);
  kw_rep rep;
  long rc = call(c, r, nullptr, &rep);
  if (rc < 0) return rc;
  // Copy back the pieces devices wrote, after checking them all: a piece
  // outside the buffer is the kernel's fault, one on a page the app sees
  // read-only is refused with nothing written.
  const uint8_t* d = c->rbuf.data();
  uintptr_t base = reinterpret_cast<uintptr_t>(addr);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t at = 0; at < rep.data_len;) {
      uint64_t piece[2];
      if (rep.data_len - at < sizeof piece) return ERR_IO;
      memcpy(piece, d + at, sizeof piece);
      at += sizeof piece;
      if (piece[0] >= size || piece[1] > size - piece[0] || piece[1] > rep.data_len - at)
        return ERR_IO;
      if (pass == 0 && !writable_range(base + piece[0], piece[1])) return ERR_ACCESS_DENIED;
      if (pass == 1) memcpy(reinterpret_cast<uint8_t*>(addr) + piece[0], d + at, piece[1]);
      at += piece[1];
    }
  }
  return rc;
}

// --- Time and process ----------------------------------------------------------

extern "C" long keslin_gettime_ns(int64_t* time_ns) {
  if (!time_ns) return ERR_INVALID_ARGS;
  kw_req r = make(KW_GETTIME);
  kw_rep rep;
  long rc = call(current(), r, nullptr, &rep);
  if (rc >= 0) *time_ns = rep.val[0];
  return rc;
}

extern "C" void keslin_exit(int status) {
  fflush(nullptr);
  keslin_shim_conn* c = g_default;
  if (c) {
    kw_req r = make(KW_EXIT, status);
    r.flags = KW_NO_REPLY;
    call(c, r);
  }
  _exit(status);
}

// --- Registers ---------------------------------------------------------------

extern "C" uint32_t mmio_read32(volatile uint32_t* addr) {
  keslin_shim_conn* c;
  uint32_t token, offset;
  const uint32_t* published;
  if (!find_register_window(reinterpret_cast<uintptr_t>(addr), &c, &token, &offset, &published))
    return *addr;  // memory-like window (or plain memory)
  if (published) {
    // In place, unless a write of ours may not have been handled yet: then
    // this one read goes to the simulator behind it.
    std::unique_lock<std::mutex> lock(c->mu);
    if (!c->write_posted) return __atomic_load_n(published, __ATOMIC_ACQUIRE);
  }
  kw_req r = make(KW_MMIO_READ, token, offset);
  kw_rep rep;
  if (call(c, r, nullptr, &rep) < 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(rep.val[0]);
}

extern "C" void mmio_write32(volatile uint32_t* addr, uint32_t value) {
  keslin_shim_conn* c;
  uint32_t token, offset;
  if (!find_register_window(reinterpret_cast<uintptr_t>(addr), &c, &token, &offset)) {
    *addr = value;
    return;
  }
  kw_req r = make(KW_MMIO_WRITE, token, offset, value);
  r.flags = KW_NO_REPLY;
  call(c, r);
}
