// The SoC's platform side: clock and timers, physical memory, shared memory,
// fault switches and values, start-up and shut-down.

#include "soc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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

std::atomic<long> g_shm_live{0};

int64_t real_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr uint64_t kPhysBounceBase = 0x80000000ull;
constexpr uint64_t kPhysBounceEnd = 0xF0000000ull;
constexpr uint64_t kPage = 4096;

}  // namespace

// --- Shared memory -----------------------------------------------------------------

namespace {
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
}  // namespace

std::shared_ptr<ShmObject> ShmObject::map(int fd, size_t offset, size_t size, bool writable) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto o = std::shared_ptr<ShmObject>(new ShmObject);
  o->fd_ = fd;
  o->offset_ = offset;
  o->size_ = size;
  o->ptr_ = static_cast<uint8_t*>(p);
  o->writable_ = writable;
  ++g_shm_live;
  return o;
}

// Memory from an app: only sealed memory whose size cannot change under the
// simulator's mapping (a shrunk file would fault in the simulator).
std::shared_ptr<ShmObject> ShmObject::adopt(int fd, size_t offset, size_t size, bool writable) {
  struct stat st;
  int seals = fcntl(fd, F_GET_SEALS);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || seals < 0 ||
      (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
      offset > static_cast<uint64_t>(st.st_size) || size > static_cast<uint64_t>(st.st_size) - offset) {
    ::close(fd);
    return nullptr;
  }
  return map(fd, offset, size, writable);
}

std::shared_ptr<ShmObject> ShmObject::create(size_t size, bool writable) {
  int fd = memfd_create("socsim-mem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    ::close(fd);
    return nullptr;
  }
  return map(fd, 0, size, writable);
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

bool Soc::start(std::string* error) {
  std::error_code ec;
  if (opt_.run_dir.empty()) {
    char tmpl[] = "/tmp/socsim-XXXXXX";
    if (!mkdtemp(tmpl)) {
      *error = "cannot create a run directory";
      return false;
    }
    run_dir_ = tmpl;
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
  log_ = fopen((run_dir_ / "logs" / "socsim.log").c_str(), "ae");
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!load_profile(error)) return false;
  }
  control_ = std::make_unique<ControlServer>(*this);
  if (!control_->start(control_path(), error)) return false;
  timer_thread_ = std::thread([this] { timer_loop(); });
  if (opt_.autostart) {
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& name : app_order_) {
      AppRecord& rec = *apps_[name];
      if (rec.spec.autostart) launch(rec);
    }
  }
  return true;
}

void Soc::wait_for_shutdown() {
  std::unique_lock<std::mutex> lk(mu_);
  shutdown_cv_.wait(lk, [&] { return shutdown_; });
}

void Soc::request_shutdown() {
  shutdown_ = true;
  shutdown_cv_.notify_all();
}

Soc::~Soc() {
  if (control_) control_->stop();
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (auto& [name, rec] : apps_)
      if (rec->state == AppState::kRunning && rec->pid > 0) kill(rec->pid, SIGKILL);
    for (App* a : conns_) {
      a->dead = true;
      if (a->fd >= 0) ::shutdown(a->fd, SHUT_RDWR);
      a->cv.notify_all();
    }
    timer_cv_.notify_all();
  }
  for (;;) {
    std::thread t;
    {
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
    for (auto& [name, path] : persist_) save_memory(name, path);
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
  return clk_base_virt_ + static_cast<int64_t>(static_cast<double>(real_ns() - clk_base_real_) * clk_scale_);
}

// A step runs everything that falls due before it returns, so a test that
// steps the clock sees the consequences at once.
void Soc::clock_step(int64_t ns) {
  if (ns > 0) clk_base_virt_ += ns;
  run_due_timers();
  timer_cv_.notify_all();
  notify_all_apps();
}

void Soc::run_due_timers() {
  int64_t now = now_ns();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto fn = std::move(timers_.begin()->second.second);
    timers_.erase(timers_.begin());
    fn();
    now = now_ns();
  }
}

void Soc::clock_scale(double scale) {
  if (scale < 0) return;
  clk_base_virt_ = now_ns();
  clk_base_real_ = real_ns();
  clk_scale_ = scale;
  timer_cv_.notify_all();
  notify_all_apps();
}

Platform::TimerId Soc::schedule_at(int64_t at_ns, std::function<void()> fn) {
  TimerId id = next_timer_++;
  timers_.emplace(at_ns, std::make_pair(id, std::move(fn)));
  timer_cv_.notify_all();
  return id;
}

void Soc::cancel(TimerId id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
}

void Soc::timer_loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    run_due_timers();
    int64_t now = now_ns();
    auto slice = std::chrono::nanoseconds(std::chrono::milliseconds(100));
    if (!timers_.empty() && clk_scale_ > 0) {
      auto real = std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<double>(timers_.begin()->first - now) / clk_scale_) + 1);
      slice = std::min(slice, real);
    }
    timer_cv_.wait_for(lk, slice);
  }
}

// --- Physical memory ---------------------------------------------------------------------

uint64_t Soc::phys_alloc(uint64_t size) {
  uint64_t span = (size + kPage - 1) / kPage * kPage + kPage;  // one guard page after
  if (phys_cursor_ < kPhysBounceBase) phys_cursor_ = kPhysBounceBase;
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t at = phys_cursor_;
    while (at + span <= kPhysBounceEnd) {
      auto next = phys_.lower_bound(at);
      if (next != phys_.begin()) {
        auto prev = std::prev(next);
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
  if (it != phys_.end() && it->second.own) phys_.erase(it);
}

PhysRegion* Soc::phys_find(uint64_t paddr, uint64_t len, uint64_t* off) {
  auto it = phys_.upper_bound(paddr);
  if (it == phys_.begin()) return nullptr;
  --it;
  uint64_t o = paddr - it->first;
  if (o > it->second.size || len > it->second.size - o) return nullptr;
  *off = o;
  return &it->second;
}

bool Soc::phys_read(uint64_t paddr, void* buf, size_t len) {
  uint64_t off;
  PhysRegion* r = phys_find(paddr, len, &off);
  if (!r) return false;
  if (len) memcpy(buf, r->ptr + off, len);
  return true;
}

bool Soc::phys_backed(uint64_t paddr, uint64_t len) {
  uint64_t off;
  return phys_find(paddr, len, &off) != nullptr;
}

bool Soc::phys_write(uint64_t paddr, const void* buf, size_t len) {
  uint64_t off;
  PhysRegion* r = phys_find(paddr, len, &off);
  if (!r) return false;
  if (len) memcpy(r->ptr + off, buf, len);
  return true;
}

// --- Switches, values, memory, log -------------------------------------------------------

std::string Soc::fault(const std::string& name) const {
  auto it = faults_.find(name);
  return it == faults_.end() ? std::string() : it->second;
}

void Soc::set_fault(const std::string& name, const std::string& value) {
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
  if (size == 0) return nullptr;
  return ShmObject::create(size, writable);
}

// Persistent memories live in sealed shared memory while the simulator runs
// (apps map it) and in the state directory in between.
bool Soc::load_memory(const std::string& name, const std::filesystem::path& path) {
  auto& m = memories_[name];
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return false;
  size_t n = fread(m->data(), 1, m->size(), f);
  fclose(f);
  return n > 0;
}

void Soc::save_memory(const std::string& name, const std::filesystem::path& path) {
  auto it = memories_.find(name);
  if (it == memories_.end()) return;
  auto tmp = path;
  tmp += ".tmp";
  FILE* f = fopen(tmp.c_str(), "wbe");
  if (!f) return;
  bool ok = fwrite(it->second->data(), 1, it->second->size(), f) == it->second->size();
  ok = fclose(f) == 0 && ok;
  if (ok) std::filesystem::rename(tmp, path);
}

std::span<uint8_t> Soc::memory(const std::string& name) {
  auto it = memories_.find(name);
  if (it == memories_.end()) return {};
  return {it->second->data(), it->second->size()};
}

std::string Soc::device_state(const std::string& name) {
  if (auto it = devices_.find(name); it != devices_.end()) return it->second->state();
  for (auto& s : services_)
    if (s->port().name == name) return s->state();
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
  uint64_t ge = 0;
  for (auto& [n, d] : devices_) ge += d->guest_errors();
  j["guest_errors"] = ge;
  return j;
}

bool Soc::wait_port(Cpu cpu, const std::string& name, int64_t timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
  bool ok = state_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                               [&] { return find_port(cpu, name) != nullptr || stopping_; });
  lk.release();
  return ok && !stopping_;
}

// --- Simulator ----------------------------------------------------------------------------

Simulator::Simulator(SimOptions options) : soc_(std::make_unique<Soc>(std::move(options))) {}
Simulator::~Simulator() = default;
bool Simulator::start(std::string* error) { return soc_->start(error); }
std::filesystem::path Simulator::control_path() const { return soc_->control_path(); }
std::filesystem::path Simulator::run_dir() const { return soc_->run_dir(); }
void Simulator::wait_for_shutdown() { soc_->wait_for_shutdown(); }
void Simulator::request_shutdown() {
  std::lock_guard<std::mutex> g(soc_->lock());
  soc_->request_shutdown();
}

}  // namespace socsim
