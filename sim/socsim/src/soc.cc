// The SoC's platform side: clock and timers, physical memory, shared memory,
// fault switches and values, start-up and shut-down.

#include "soc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include "control.h"
#include "kipc/err.h"

namespace socsim {
namespace {

// Counts live ShmObject instances. It is atomic because the constructor path and destructor change
// it without taking a lock, and the last shared_ptr may be dropped on any thread.
std::atomic<long> g_shm_live{0};

int64_t real_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr uint64_t kPhysBounceBase = 0x80000000ull;
// Exclusive end of the range phys_alloc hands out: a region plus its guard page may end exactly
// here but not beyond.
constexpr uint64_t kPhysBounceEnd = 0xF0000000ull;
constexpr uint64_t kPage = 4096;

}  // namespace

// --- Shared memory -----------------------------------------------------------------

namespace {
// F_SEAL_SEAL closes the set of seals, so once seal() has succeeded no further seal can be added
// to that memory.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
}  // namespace

// Takes ownership of fd: it is closed here if the mapping fails, otherwise by the destructor, so
// callers must not close it themselves. The offset must be a multiple of the page size or mmap
// refuses it.
std::shared_ptr<ShmObject> ShmObject::map(int fd, size_t offset, size_t size, bool writable) {
  // Memory sealed against writing is mapped read-only (a writable mapping
  // is refused); the simulator's own objects are mapped before any seal.
  int prot = write_sealed(fd) ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = mmap(nullptr, size, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto o = std::shared_ptr<ShmObject>(new ShmObject);
  o->fd_ = fd;
  o->offset_ = offset;
  o->size_ = size;
  o->ptr_ = static_cast<uint8_t*>(p);
  // Records what the caller asked for, not how the memory is mapped here: an object created with
  // writable false is still mapped read-write in the simulator, so that the simulator can fill it.
  o->writable_ = writable;
  ++g_shm_live;
  return o;
}

// Memory from an app: only sealed memory whose size cannot change under the
// simulator's mapping (a shrunk file would fault in the simulator).
std::shared_ptr<ShmObject> ShmObject::adopt(int fd, size_t offset, size_t size, bool writable) {
  struct stat st;
  int seals = fcntl(fd, F_GET_SEALS);
  // Read-only use demands a write seal, while writable use is refused if future writable mappings
  // are sealed off. The size test subtracts instead of adding so that it cannot wrap: with an
  // 8192-byte file and offset 4096, a size of 4096 passes and 4097 fails. fd is consumed on every
  // path.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || seals < 0 ||
      (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
      (writable ? (seals & F_SEAL_FUTURE_WRITE) != 0 : !write_sealed(fd)) ||
      offset > static_cast<uint64_t>(st.st_size) || size > static_cast<uint64_t>(st.st_size) - offset) {
    ::close(fd);
    return nullptr;
  }
  return map(fd, offset, size, writable);
}

std::shared_ptr<ShmObject> ShmObject::create(size_t size, bool writable, bool seal_now) {
  int fd = memfd_create("socsim-mem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // The size must be set before the shrink and grow seals go on, because ftruncate could no longer
  // change it afterwards.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto o = map(fd, 0, size, writable);
  // Sealing comes after map() because a write seal already in place would have made map() choose a
  // read-only mapping. If it fails, dropping o unmaps the memory and closes the descriptor.
  if (o && seal_now && !o->seal(!writable)) return nullptr;
  return o;
}

bool ShmObject::seal(bool read_only) {
  // F_SEAL_FUTURE_WRITE leaves the simulator's existing writable mapping working and blocks new
  // ones. F_SEAL_WRITE would be refused while that mapping exists.
  return fcntl(fd_, F_ADD_SEALS, kSeals | (read_only ? F_SEAL_FUTURE_WRITE : 0)) == 0;
}

bool ShmObject::write_sealed(int fd) {
  int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0;
}

int ShmObject::share_fd(bool writable) const {
  // A duplicate shares the open file description and therefore its read-write mode. The read-only
  // case has to reopen the file through /proc, which yields a separate description limited to
  // reading. The caller owns the returned descriptor, or gets -1 on failure.
  if (writable) return fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

ShmObject::~ShmObject() {
  if (ptr_) munmap(ptr_, size_);
  if (fd_ >= 0) ::close(fd_);
  --g_shm_live;
}

long ShmObject::live_count() { return g_shm_live.load(); }

// --- Start and stop -----------------------------------------------------------------

Soc::Soc(SimOptions options) : opt_(std::move(options)) {
  clk_base_real_ = real_ns();
  clk_scale_ = opt_.clock_scale;
}

// Returns false with the reason in *error. The object can still be destroyed after a failure at
// any step, since the destructor checks the control server, timer thread and log before using
// them.
bool Soc::start(std::string* error) {
  std::error_code ec;
  if (opt_.run_dir.empty()) {
    char tmpl[] = "/tmp/socsim-XXXXXX";
    if (!mkdtemp(tmpl)) {
      *error = "cannot create a run directory";
      return false;
    }
    run_dir_ = tmpl;
    // Marks the directory as temporary, which makes the destructor delete it with everything in
    // it. A directory named by the caller is kept.
    own_run_dir_ = true;
  } else {
    run_dir_ = opt_.run_dir;
    std::filesystem::create_directories(run_dir_, ec);
  }
  state_dir_ = opt_.state_dir.empty() ? run_dir_ / "state" : opt_.state_dir;
  std::filesystem::create_directories(state_dir_, ec);
  std::filesystem::create_directories(run_dir_ / "logs", ec);
  std::filesystem::create_directories(run_dir_ / "ctl", ec);
  // The control socket's directory is the owner's alone.
  chmod(run_dir_.c_str(), 0700);
  chmod((run_dir_ / "ctl").c_str(), 0700);
  // If the log cannot be opened, start-up goes on and log() drops its lines. The "e" closes the
  // file on exec, so launched programs do not inherit it.
  log_ = fopen((run_dir_ / "logs" / "socsim.log").c_str(), "ae");
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!load_profile(error)) return false;
    // Writes the freshly loaded persistent memories to the state directory before any app can run.
    end_event();
  }
  // Makes the kernel hand orphaned descendants to this process instead of init. descends_from_self
  // and reap_orphans depend on this to find processes whose direct parent has ended.
  if (opt_.adopt_orphans) prctl(PR_SET_CHILD_SUBREAPER, 1);
  timer_thread_ = std::thread([this] { timer_loop(); });
  if (opt_.autostart) {
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& name : app_order_) {
      AppRecord& rec = *apps_[name];
      if (rec.spec.autostart) launch(rec);
    }
  }
  // The control socket comes last: whoever it answers finds the autostart
  // apps launched, never "not-started" for a moment.
  control_ = std::make_unique<ControlServer>(*this);
  return control_->start(control_path(), error);
}

void Soc::wait_for_shutdown() {
  std::unique_lock<std::mutex> lk(mu_);
  // The wait gives up mu_ while it sleeps, and the predicate covers both a spurious wake-up and a
  // shutdown requested before this call.
  shutdown_cv_.wait(lk, [&] { return shutdown_; });
}

// The caller holds mu_, as Simulator::request_shutdown does. Without it, the notification could
// fall between the waiter's check of shutdown_ and its sleep, and be lost.
void Soc::request_shutdown() {
  shutdown_ = true;
  shutdown_cv_.notify_all();
}

// Stops in stages: no more control requests, then apps killed and connections woken, then threads
// joined, and last the shared tables cleared. Clearing earlier would pull records away from
// threads that still use them.
Soc::~Soc() {
  if (control_) control_->stop();
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (auto& [name, rec] : apps_)
      if (rec->state == AppState::kRunning && rec->pid > 0) kill(rec->pid, SIGKILL);
    for (App* a : conns_) {
      a->dead = true;
      // shutdown() ends blocked reads and writes on the socket while leaving the descriptor number
      // valid, so a thread still using it cannot hit a reused number.
      if (a->fd >= 0) ::shutdown(a->fd, SHUT_RDWR);
      a->cv.notify_all();
    }
    timer_cv_.notify_all();
  }
  for (;;) {
    std::thread t;
    {
      // Takes one thread at a time under the lock and joins it with the lock released, because a
      // finishing thread may need mu_ to get out.
      std::lock_guard<std::mutex> g(mu_);
      if (threads_.empty()) break;
      t = std::move(threads_.back());
      threads_.pop_back();
    }
    if (t.joinable()) t.join();
  }
  if (timer_thread_.joinable()) timer_thread_.join();
  control_.reset();
  {
    std::lock_guard<std::mutex> g(mu_);
    // Saves the last memory changes, which needs devices_ and memories_ still filled, so it must
    // precede the clearing below.
    end_event();
    timers_.clear();
    services_.clear();
    service_ports_.clear();
    devices_.clear();
    apps_.clear();
    memories_.clear();
    phys_.clear();
  }
  if (log_) fclose(log_);
  if (own_run_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(run_dir_, ec);
  }
}

// --- Clock and timers -------------------------------------------------------------------

int64_t Soc::now_ns() const {
  // Virtual time is a base plus the real time since that base, scaled. With a virtual base of 5 s
  // and a scale of 2, 3 s of real time later the clock reads 11 s. A scale of 0 freezes it.
  return clk_base_virt_ + static_cast<int64_t>(static_cast<double>(real_ns() - clk_base_real_) * clk_scale_);
}

// A step runs everything that falls due before it returns, so a test that
// steps the clock sees the consequences at once.
void Soc::clock_step(int64_t ns) {
  // A zero or negative step leaves the clock alone, so it cannot run backwards, but timers already
  // due still run.
  if (ns > 0) clk_base_virt_ += ns;
  run_due_timers();
  timer_cv_.notify_all();
  notify_all_apps();
}

// Runs with mu_ held when called from timer_loop. Callbacks therefore must not lock mu_ again, as
// it is not recursive.
void Soc::run_due_timers() {
  int64_t now = now_ns();
  bool ran = false;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // The callback is moved out and its entry erased before the call, since the callback may
    // itself schedule or cancel timers and so change timers_.
    auto fn = std::move(timers_.begin()->second.fn);
    timers_.erase(timers_.begin());
    fn();
    ran = true;
    // Reading the clock again lets timers that came due during the callback, or that it scheduled
    // for now, run in this same pass.
    now = now_ns();
  }
  if (ran) end_event();
}

void Soc::clock_scale(double scale) {
  if (scale < 0) return;
  // The virtual base must be taken first, while now_ns() still uses the old base and scale; this
  // keeps the clock from jumping. Going from scale 1 to 0 at 10 s leaves it standing at 10 s.
  clk_base_virt_ = now_ns();
  clk_base_real_ = real_ns();
  clk_scale_ = scale;
  timer_cv_.notify_all();
  notify_all_apps();
}

Platform::TimerId Soc::schedule_at(int64_t at_ns, std::function<void()> fn) {
  return schedule(at_ns, std::move(fn), false);
}

Platform::TimerId Soc::schedule(int64_t at_ns, std::function<void()> fn, bool kernel) {
  TimerId id = next_timer_++;
  // The key is the virtual due time, so begin() is the next timer to run. The timer thread is
  // woken because this one may be due before the moment it sleeps until.
  timers_.emplace(at_ns, Timer{id, std::move(fn), kernel});
  timer_cv_.notify_all();
  return id;
}

// An unknown id, or one whose callback has already started, is ignored.
void Soc::cancel(TimerId id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.id == id) {
      timers_.erase(it);
      return;
    }
}

namespace {

// The parent of `pid`, 0 when it is gone.
pid_t parent_of(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* close = strrchr(buf, ')');  // the command name may hold anything
  int ppid = 0;
  // After the name come the one-letter process state, which is skipped, and the parent's pid.
  if (!close || sscanf(close + 1, " %*c %d", &ppid) != 1) return 0;
  return ppid;
}

}  // namespace

bool Soc::descends_from_self(pid_t pid) {
  pid_t self = getpid();
  if (pid == self) return false;
  // Walks up the parents until it meets this process, pid 1, or a process that is gone (parent 0).
  // The depth limit ends the walk even if pids are reused while it reads them.
  for (int depth = 0; pid > 1 && depth < 4096; ++depth) {
    pid = parent_of(pid);
    if (pid == self) return true;
  }
  return false;
}

// Adopted orphans (descendants of apps whose parent ended) are reaped here;
// apps themselves by their own reaper thread.
void Soc::reap_orphans() {
  DIR* d = opendir("/proc");
  if (!d) return;
  pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    // Skips entries that are not plain numbers, such as "self", and processes that are not direct
    // children.
    if (*end || pid <= 1 || parent_of(static_cast<pid_t>(pid)) != self) continue;
    bool app = false;
    for (auto& [n, r] : apps_)
      if (r->pid == pid) app = true;
    // WNOHANG makes this return at once for a child that is still running, which matters because
    // timer_loop calls it with mu_ held. Apps are left out so that their exit status stays
    // available to their reaper.
    if (!app) waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  }
  closedir(d);
}

void Soc::timer_loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    if (opt_.adopt_orphans && real_ns() - last_orphan_scan_ > 1000000000) {
      last_orphan_scan_ = real_ns();
      reap_orphans();
    }
    run_due_timers();
    int64_t now = now_ns();
    // Sleeps at most 100 ms, so the orphan scan and the stop flag are looked at even with no timer
    // due.
    auto slice = std::chrono::nanoseconds(std::chrono::milliseconds(100));
    if (!timers_.empty() && clk_scale_ > 0) {
      // Converts virtual to real time: a timer 50 ms ahead at scale 10 needs 5 ms. The extra
      // nanosecond makes up for truncation, which could wake the thread just too early. A scale of
      // 0 is excluded above, as it would divide by zero.
      auto real = std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<double>(timers_.begin()->first - now) / clk_scale_) + 1);
      slice = std::min(slice, real);
    }
    timer_cv_.wait_for(lk, slice);
  }
}

// --- Physical memory ---------------------------------------------------------------------

uint64_t Soc::phys_alloc(uint64_t size) {
  // Rounds up to whole pages and adds the guard: 5000 bytes take 8192 + 4096 = 12288, so a region
  // at 0x80000000 moves the cursor to 0x80003000.
  uint64_t span = (size + kPage - 1) / kPage * kPage + kPage;  // one guard page after
  if (phys_cursor_ < kPhysBounceBase) phys_cursor_ = kPhysBounceBase;
  // The first pass searches from the cursor, the second from the start of the range. Freed
  // addresses are thus not handed out again until the search wraps, and 0 means that no gap was
  // large enough.
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t at = phys_cursor_;
    while (at + span <= kPhysBounceEnd) {
      auto next = phys_.lower_bound(at);
      if (next != phys_.begin()) {
        auto prev = std::prev(next);
        // Jumps past the region before at if it or its guard page reaches into the candidate. The
        // check on the following region does the same with the new region's own guard included in
        // span.
        if (prev->first + prev->second.size + kPage > at) {
          at = (prev->first + prev->second.size + kPage + kPage - 1) / kPage * kPage;
          continue;
        }
      }
      if (next != phys_.end() && next->first < at + span) {
        at = (next->first + next->second.size + kPage + kPage - 1) / kPage * kPage;
        continue;
      }
      PhysRegion r;
      r.size = size;
      r.own = std::make_unique<uint8_t[]>(size);
      memset(r.own.get(), 0, size);
      r.ptr = r.own.get();
      phys_.emplace(at, std::move(r));
      phys_cursor_ = at + span;
      return at;
    }
    phys_cursor_ = kPhysBounceBase;
  }
  return 0;
}

void Soc::phys_free(uint64_t paddr) {
  auto it = phys_.find(paddr);
  // Only regions that own their bytes are removed. Those backed by a device or a named memory, and
  // unknown addresses, are left as they are.
  if (it != phys_.end() && it->second.own) phys_.erase(it);
}

// Adds [start, end) to a set of disjoint ranges, merging what touches it.
void Soc::note_written(std::map<uint64_t, uint64_t>& set, uint64_t start, uint64_t end) {
  auto it = set.upper_bound(start);
  // Steps back to a range that starts at or before start if it reaches it. With {0-4, 8-12} and a
  // new [4, 8), the walk begins at 0-4, absorbs both neighbours and stores 0-12.
  if (it != set.begin() && std::prev(it)->second >= start) --it;
  while (it != set.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = set.erase(it);
  }
  set.emplace(start, end);
}

PhysRegion* Soc::phys_find(uint64_t paddr, uint64_t len, uint64_t* off) {
  auto it = phys_.upper_bound(paddr);
  if (it == phys_.begin()) return nullptr;
  --it;
  uint64_t o = paddr - it->first;
  // The whole access must lie in one region. Comparing len with the space left avoids overflow: in
  // a 0x100-byte region, offset 0xF0 allows 0x10 bytes but not 0x11. A zero length exactly at the
  // end is accepted.
  if (o > it->second.size || len > it->second.size - o) return nullptr;
  *off = o;
  return &it->second;
}

bool Soc::phys_access(const Initiator& who, uint64_t paddr, void* buf, size_t len, bool write) {
  PhysAccess access{who, paddr, len, write};
  // Guards are asked before the address is looked up, so they also judge accesses to unbacked
  // addresses. The first refusal ends the access and is recorded as a guest error; an unbacked
  // address just returns false.
  for (auto& [id, guard] : guards_) {
    std::string why;
    if (!guard(access, &why)) {
      char at[64];
      snprintf(at, sizeof at, " of %zu bytes at 0x%llx", len, static_cast<unsigned long long>(paddr));
      guest_error("phys", std::string(write ? "write" : "read") + at + " by " +
                              initiator_string(who) + " refused" + (why.empty() ? "" : ": " + why));
      return false;
    }
  }
  uint64_t off;
  PhysRegion* r = phys_find(paddr, len, &off);
  if (!r) return false;
  // A device region handles the access itself and receives the offset within the region, not the
  // physical address.
  if (r->dev) return r->dev->phys_access(who, off, buf, len, write);
  if (!len) return true;
  if (!write) {
    memcpy(buf, r->ptr + off, len);
  } else if (r->fuse) {
    const auto* p = static_cast<const uint8_t*>(buf);
    // Fuse bits can be set but not cleared: writing 0x30 over 0x0F leaves 0x3F.
    for (size_t i = 0; i < len; ++i) r->ptr[off + i] |= p[i];
  } else {
    memcpy(r->ptr + off, buf, len);
    if (r->own) note_written(r->written, off, off + len);
  }
  return true;
}

bool Soc::phys_read(const Initiator& who, uint64_t paddr, void* buf, size_t len) {
  return phys_access(who, paddr, buf, len, false);
}

bool Soc::phys_write(const Initiator& who, uint64_t paddr, const void* buf, size_t len) {
  return phys_access(who, paddr, const_cast<void*>(buf), len, true);
}

Platform::GuardId Soc::add_phys_guard(PhysGuard guard) {
  GuardId id = next_guard_++;
  guards_.emplace(id, std::move(guard));
  return id;
}

void Soc::remove_phys_guard(GuardId id) { guards_.erase(id); }

void Soc::guest_error(const std::string& source, const std::string& what) {
  constexpr size_t kRecent = 32;
  // The counter keeps growing, while the list holds just the latest 32 messages.
  ++guest_errors_;
  std::string line = source + ": " + what;
  recent_guest_errors_.push_back(line);
  if (recent_guest_errors_.size() > kRecent) recent_guest_errors_.pop_front();
  log("socsim: guest error: " + line);
}

// Tests the address range alone: no guard is asked and nothing is accessed.
bool Soc::phys_backed(uint64_t paddr, uint64_t len) {
  uint64_t off;
  return phys_find(paddr, len, &off) != nullptr;
}

// --- Switches, values, memory, log -------------------------------------------------------

std::string Soc::fault(const std::string& name) const {
  auto it = faults_.find(name);
  return it == faults_.end() ? std::string() : it->second;
}

void Soc::set_fault(const std::string& name, const std::string& value) {
  // An empty value removes the switch, since fault() reports a missing one as an empty string too.
  if (value.empty()) faults_.erase(name);
  else faults_[name] = value;
}

std::string Soc::value(const std::string& key, const std::string& def) const {
  auto it = values_.find(key);
  return it == values_.end() ? def : it->second;
}

void Soc::set_value(const std::string& key, const std::string& value) { values_[key] = value; }

void Soc::log(const std::string& line) {
  if (!log_) return;
  fprintf(log_, "%s\n", line.c_str());
  fflush(log_);
}

std::shared_ptr<MemObject> Soc::create_memory(size_t size, bool writable) {
  // An empty memory is refused here because a mapping of zero bytes is not possible.
  if (size == 0) return nullptr;
  return ShmObject::create(size, writable);
}

namespace {

// Writes `bytes` to `path` through a temporary file and a rename, so a
// simulator killed at any point leaves the old or the new contents.
bool write_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  auto tmp = path;
  tmp += ".tmp";
  FILE* f = fopen(tmp.c_str(), "wbe");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered data may not reach the file until fclose, so its result counts too. fclose comes
  // first in the expression so that the file is closed even after a short write.
  ok = fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, path, ec);
  return ok && !ec;
}

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return false;
  out->clear();
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

bool valid_state_key(const std::string& key) {
  // The key becomes a file name directly inside the state directory, so separators and the two dot
  // entries are refused. The length limit leaves room for the ".tmp" suffix.
  return !key.empty() && key.size() < 200 && key.find('/') == std::string::npos && key != "." &&
         key != "..";
}

}  // namespace

// Persistent memories live in sealed shared memory while the simulator runs
// (apps map it) and in the state directory, written through at the end of
// every event that may have changed them.
bool Soc::load_memory(MemoryRec& m) {
  std::vector<uint8_t> bytes;
  if (!read_file(m.file, &bytes) || bytes.empty()) return false;
  // A saved file of another size is tolerated: a shorter one fills just the beginning of the
  // memory, a longer one is cut off.
  memcpy(m.shm->data(), bytes.data(), std::min(bytes.size(), m.shm->size()));
  return true;
}

void Soc::init_memory(MemoryRec& m) {
  // The initial contents must be at least as long as the memory, because the memory's size decides
  // how much is copied.
  memcpy(m.shm->data(), m.initial.data(), m.shm->size());
}

void Soc::refresh_published() {
  for (auto& [name, d] : devices_) d->refresh_published();
}

void Soc::end_event() {
  // Devices refresh first, so that anything this changes in a memory is compared and saved in the
  // same event.
  refresh_published();
  for (auto& [name, m] : memories_) {
    if (!m.persist && !m.fuse) continue;
    uint8_t* p = m.shm->data();
    size_t n = m.shm->size();
    // Skips unchanged memories, which keeps events that touch nothing from writing files. An empty
    // saved copy differs in size and so counts as changed.
    if (m.saved.size() == n && memcmp(p, m.saved.data(), n) == 0) continue;
    // Puts back fuse bits that were cleared by a direct write: saved 0xF0 and current 0x1F become
    // 0xFF.
    if (m.fuse && m.saved.size() == n)
      for (size_t i = 0; i < n; ++i) p[i] |= m.saved[i];
    m.saved.assign(p, p + n);
    if (m.persist && !write_atomically(m.file, m.saved))
      log("socsim: cannot write " + m.file.string());
  }
}

bool Soc::load_state(const std::string& key, std::vector<uint8_t>* out) {
  return valid_state_key(key) && read_file(state_dir_ / key, out);
}

bool Soc::save_state(const std::string& key, std::span<const uint8_t> bytes) {
  if (!valid_state_key(key)) return false;
  if (write_atomically(state_dir_ / key, bytes)) return true;
  log("socsim: cannot write state " + key);
  return false;
}

// Gives direct access to the live bytes, or an empty span for an unknown name. Changes made
// through it are saved at the next end_event().
std::span<uint8_t> Soc::memory(const std::string& name) {
  auto it = memories_.find(name);
  if (it == memories_.end()) return {};
  return {it->second.shm->data(), it->second.shm->size()};
}

bool Soc::memory_write(const std::string& name, size_t offset, std::span<const uint8_t> bytes) {
  auto it = memories_.find(name);
  if (it == memories_.end() || offset > it->second.shm->size() ||
      bytes.size() > it->second.shm->size() - offset)
    return false;
  uint8_t* p = it->second.shm->data() + offset;
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = it->second.fuse ? p[i] | bytes[i] : bytes[i];
  end_event();
  return true;
}

bool Soc::declare_fuse_memory(const std::string& name) {
  auto it = memories_.find(name);
  if (it == memories_.end()) return false;
  // An app with a writable window could clear bits through its own mapping, so such a memory
  // cannot become a fuse memory.
  for (auto& [n, rec] : apps_)
    for (const WindowSpec& w : rec->spec.windows)
      if (w.memory == name && w.writable) return false;
  MemoryRec& m = it->second;
  m.fuse = true;
  // Bits set at this moment become the baseline that end_event() will not let go back to 0.
  m.saved.assign(m.shm->data(), m.shm->data() + m.shm->size());
  for (auto& [paddr, r] : phys_)
    if (r.ptr == m.shm->data()) r.fuse = true;
  return true;
}

Device* Soc::device(const std::string& name) {
  auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : it->second.get();
}

// Matches a service by its own name or by the name of one of its ports.
Service* Soc::service(const std::string& name) {
  for (auto& s : services_) {
    if (s->name() == name) return s.get();
    for (const PortSpec& p : s->ports())
      if (p.name == name) return s.get();
  }
  return nullptr;
}

bool Soc::device_control(const std::string& name, const std::string& cmd, const std::string& arg,
                         std::string* out) {
  Device* d = device(name);
  if (!d) {
    *out = "no device " + name;
    return false;
  }
  return d->control(cmd, arg, out);
}

std::string Soc::device_state(const std::string& name) {
  if (Device* d = device(name)) return d->state();
  if (Service* s = service(name)) return s->state();
  return {};
}

nlohmann::json Soc::stats() {
  nlohmann::json j;
  j["mem_objects"] = ShmObject::live_count();
  j["connections"] = conns_.size();
  j["ports"] = ports_.size();
  size_t phys = 0;
  for (auto& [a, r] : phys_)
    if (r.own) ++phys;
  j["dma_regions"] = phys;
  j["guest_errors"] = guest_errors_;
  j["register_reads"] = register_reads_;
  j["recent_guest_errors"] = recent_guest_errors_;
  j["boot_count"] = boot_count_;
  return j;
}

bool Soc::wait_port(Cpu cpu, const std::string& name, int64_t timeout_ms) {
  // The caller already holds mu_. adopt_lock takes it over for the wait, which releases it while
  // sleeping, and release() hands it back still locked. Anything the caller read before may have
  // changed by the time this returns.
  std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
  bool ok = state_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                               [&] { return find_port(cpu, name) != nullptr || stopping_; });
  lk.release();
  return ok && !stopping_;
}

// --- Reboot -------------------------------------------------------------------------------

static std::string random_hex(size_t n) {
  std::vector<uint8_t> b(n);
  FILE* f = fopen("/dev/urandom", "rbe");
  size_t got = f ? fread(b.data(), 1, n, f) : 0;
  if (f) fclose(f);
  // Each byte gives two digits, 0xA7 becoming "a7", so the result has 2n characters.
  if (got != n) abort();  // no randomness: nothing per-boot can be trusted
  static const char* hexd = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += hexd[x >> 4];
    out += hexd[x & 15];
  }
  return out;
}

void Soc::renew_boot_values() {
  // The stored number is the count of random bytes for that key.
  for (auto& [key, n] : boot_values_) values_[key] = random_hex(n);
  values_["socsim.boot_count"] = std::to_string(boot_count_);
}

// Every app stops, the models and services see on_reboot (persistent
// registers, memories and state files stay), memories that do not persist
// get their profile contents back, per-boot values are renewed, model timers
// are dropped, and the autostart apps start again. Attached test clients
// stay connected.
bool Soc::reboot(std::string* error) {
  for (auto& [name, rec] : apps_)
    if (rec->state == AppState::kRunning && rec->pid > 0) kill(rec->pid, SIGKILL);
  std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
  // As in wait_port, the caller's lock is borrowed and given back. Apps must be stopped with their
  // connections closed before anything is reset, or an old app could still act on the new boot's
  // state. On failure nothing has been reset, but killed apps stay down.
  bool ok = state_cv_.wait_for(lk, std::chrono::seconds(10), [&] {
    if (stopping_) return true;
    for (auto& [name, rec] : apps_)
      if (rec->state == AppState::kRunning || !rec->conn_closed) return false;
    return true;
  });
  lk.release();
  if (!ok || stopping_) {
    *error = "apps did not stop";
    return false;
  }
  for (auto it = timers_.begin(); it != timers_.end();)
    it = it->second.kernel ? std::next(it) : timers_.erase(it);
  ++boot_count_;
  renew_boot_values();
  for (auto& [name, m] : memories_)
    if (!m.persist) {
      init_memory(m);
      // Dropping the saved copy keeps end_event() from merging the previous boot's fuse bits back
      // into a memory that has just been reset.
      m.saved.clear();
    }
  end_event();
  for (auto& [name, d] : devices_) d->on_reboot();
  for (auto& svc : services_) svc->on_reboot();
  // Saves what the on_reboot hooks changed before any app starts.
  end_event();
  log("socsim: reboot " + std::to_string(boot_count_));
  if (opt_.autostart)
    for (const std::string& name : app_order_) {
      AppRecord& rec = *apps_[name];
      if (rec.spec.autostart) launch(rec);
    }
  return true;
}

// --- Simulator ----------------------------------------------------------------------------

Simulator::Simulator(SimOptions options) : soc_(std::make_unique<Soc>(std::move(options))) {}
Simulator::~Simulator() = default;
bool Simulator::start(std::string* error) { return soc_->start(error); }
std::filesystem::path Simulator::control_path() const { return soc_->control_path(); }
std::filesystem::path Simulator::run_dir() const { return soc_->run_dir(); }
void Simulator::wait_for_shutdown() { soc_->wait_for_shutdown(); }
void Simulator::request_shutdown() {
  // Soc::request_shutdown expects the lock to be held, so outside callers, such as a
  // signal-waiting thread, come through here.
  std::lock_guard<std::mutex> g(soc_->lock());
  soc_->request_shutdown();
}

}  // namespace socsim
