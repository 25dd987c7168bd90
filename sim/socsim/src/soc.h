#pragma once

// The SoC: kernel objects, apps, clock, physical memory, devices and services.
// One kernel lock (mu_) covers all of it.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "socsim/device.h"
#include "socsim/service.h"
#include "socsim/simulator.h"
#include "wire.h"

namespace socsim {

struct App;
struct AppRecord;

// --- Kernel objects ------------------------------------------------------------

enum class Kind { kPort, kChan, kHset, kIrq, kMem };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
};

// What one app holds in queued messages and memory references, against its
// limits (profile values). A Charge counts while the thing it was taken for
// lives, so whatever ends it (a release, a close, the app's death) frees it.
struct Account {
  uint64_t queued = 0, memref = 0;
  uint64_t max_queued = 0, max_memref = 0;
};

class Charge {
 public:
  Charge(std::shared_ptr<Account> acct, uint64_t Account::*field, uint64_t n)
      : acct_(std::move(acct)), field_(field), n_(n) {
    (*acct_).*field_ += n_;
  }
  ~Charge() { (*acct_).*field_ -= n_; }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

 private:
  std::shared_ptr<Account> acct_;
  uint64_t Account::*field_;
  uint64_t n_;
};

struct Msg {
  uint32_t id = 0;
  std::shared_ptr<Charge> charge;  // against the sending app
  bool gotten = false;
  std::vector<uint8_t> data;
  std::vector<std::shared_ptr<MemObject>> handles;  // cleared once read
};

struct ChanEnd : Object {
  ChanEnd() : Object(Kind::kChan) {}
  App* owner = nullptr;  // null: the simulator's own end
  std::weak_ptr<ChanEnd> peer;
  Uuid peer_uuid{};
  Cpu cpu = Cpu::kMain;
  uint32_t queue_len = 1;
  uint32_t max_msg = 0;
  std::deque<Msg> queue;  // messages to this end
  uint32_t next_id = 1;
  bool closed = false;
  bool peer_closed = false;
  bool send_blocked = false;    // a send to the peer found its queue full
  bool send_unblocked = false;  // ... and room has been made since
  // The simulator's end: delivery instead of a queue, and its facade.
  std::function<void(Message&)> on_message;
  std::function<void()> on_hangup;
  std::function<void()> on_unblocked;
  std::shared_ptr<Channel> facade;
  std::string port;  // name of the port it was opened on
  uint32_t events() const;
};

struct Port : Object {
  Port() : Object(Kind::kPort) {}
  std::string name;
  Cpu cpu = Cpu::kMain;
  uint32_t flags = 0, queue_len = 1, max_msg = 0;
  App* owner = nullptr;
  Service* service = nullptr;
  std::deque<std::shared_ptr<ChanEnd>> pending;  // server ends not yet accepted
  bool closed = false;
  uint32_t events() const;
};

struct IrqLine {
  std::string name;
  Cpu cpu = Cpu::kMain;
  bool level = false, latched = false, fired = false, masked = false;
  std::set<App*> holders;
};

struct IrqHandle : Object {
  IrqHandle() : Object(Kind::kIrq) {}
  std::shared_ptr<IrqLine> line;
};

struct HsetEntry {
  handle_t handle;
  std::shared_ptr<Object> obj;
  uint32_t mask;
  uint64_t cookie;
};

struct Hset : Object {
  Hset() : Object(Kind::kHset) {}
  std::vector<HsetEntry> entries;
  size_t next = 0;  // round-robin start of the next scan
};

// Shared memory backed by a file descriptor, mapped in the simulator.
//
// Read-only memory is sealed against writing (F_SEAL_FUTURE_WRITE): the
// simulator's own mapping stays as it was, but nobody (an app reopening the
// descriptor through /proc included) maps it writable or writes to it again.
class ShmObject : public MemObject {
 public:
  // `seal_now` false leaves the seals open until seal() (profile memories,
  // whose windows are known later).
  static std::shared_ptr<ShmObject> create(size_t size, bool writable, bool seal_now = true);
  // Takes an app's memory (fd owned from here on); null unless it is sealed
  // against resizing and covers [offset, offset + size). Read-only memory
  // must be sealed against writing too (and is mapped read-only here);
  // writable memory must not be.
  static std::shared_ptr<ShmObject> adopt(int fd, size_t offset, size_t size, bool writable);
  ~ShmObject() override;
  uint8_t* data() override { return ptr_; }
  size_t size() const override { return size_; }
  bool writable() const override { return writable_; }
  int fd() const { return fd_; }
  size_t offset() const { return offset_; }
  std::shared_ptr<Charge> charge;  // an app's memory reference: against its limit
  // Closes the seals; `read_only` also seals the memory against writing.
  bool seal(bool read_only);
  // A new descriptor of the memory to hand to an app: read-only ones are
  // opened read-only (and the memory is sealed). -1 on failure.
  int share_fd(bool writable) const;
  // Whether the memory is sealed against (new) writes.
  static bool write_sealed(int fd);
  static long live_count();

 private:
  static std::shared_ptr<ShmObject> map(int fd, size_t offset, size_t size, bool writable);
  int fd_ = -1;
  size_t offset_ = 0;
  size_t size_ = 0;
  uint8_t* ptr_ = nullptr;
  bool writable_ = true;
};

struct MemHandle : Object {
  MemHandle() : Object(Kind::kMem) {}
  std::shared_ptr<MemObject> mem;
};

// --- Apps and their windows -----------------------------------------------------

struct WindowSpec {
  uint32_t id = 0;
  std::string device;  // or
  std::string memory;
  uint32_t offset = 0;  // where the window starts in the device or memory
  uint32_t size = 0;
  bool writable = true;
};

struct AppSpec {
  std::string name;
  std::string binary;
  Cpu cpu = Cpu::kMain;
  Uuid uuid{};
  bool autostart = true;
  std::vector<std::string> args;
  std::vector<WindowSpec> windows;
  std::set<std::string> irqs;  // interrupts of its CPU that belong to it
  uint64_t max_queued_bytes = 0, max_memref_bytes = 0;  // 0: the defaults
};

struct DmaChunk {
  size_t off;
  uint64_t paddr;
  uint32_t len;
};

struct DmaRegion {
  uint64_t size = 0;
  uint32_t flags = 0;
  std::vector<DmaChunk> chunks;
};

// A wait blocked in the kernel.
struct PendingWait {
  bool active = false;  // answered later by Soc::notify or the deadline timer
  uint64_t seq = 0;
  uint64_t timer = 0;
  handle_t handle = 0;
  std::shared_ptr<Object> obj;
  bool infinite = true;
  int64_t deadline = 0;
};

// One kernel connection: a launched app or an attached client.
struct App : std::enable_shared_from_this<App> {
  std::string name;
  Cpu cpu = Cpu::kMain;
  Uuid uuid{};
  Initiator who;  // name, CPU and identity as models see them
  int fd = -1;
  std::map<handle_t, std::shared_ptr<Object>> handles;
  std::vector<WindowSpec> windows;
  std::set<std::string> irqs;
  std::shared_ptr<Account> account = std::make_shared<Account>();
  std::map<uint64_t, DmaRegion> dma;  // by app address
  std::condition_variable cv;
  PendingWait wait;
  bool dead = false;
  bool closed = false;  // cleaned up
  AppRecord* record = nullptr;
  pid_t pid = 0;
  int exit_reported = -1;
};

enum class AppState { kNotStarted, kMissing, kRunning, kExited, kKilled };

struct AppRecord {
  AppSpec spec;
  AppState state = AppState::kNotStarted;
  int code = 0;  // exit status or signal
  pid_t pid = 0;
  std::shared_ptr<App> conn;
  bool conn_closed = true;
  std::filesystem::path log;
  std::string error;  // why it could not start
  uint32_t starts = 0;
};

// --- Physical memory ------------------------------------------------------------

struct PhysRegion {
  uint64_t size;
  uint8_t* ptr;
  std::unique_ptr<uint8_t[]> own;  // bounce regions own their bytes
  Device* dev = nullptr;           // a device's block (ptr is null)
  bool fuse = false;               // writes OR into it
  // Bounce regions: the byte ranges [start, end) written since the kernel
  // filled the region, so finish_dma copies back only what a device wrote.
  std::map<uint64_t, uint64_t> written;
};

// A memory of the profile.
struct MemoryRec {
  std::shared_ptr<ShmObject> shm;
  bool persist = false;
  bool fuse = false;  // can only gain bits
  std::filesystem::path file;
  std::vector<uint8_t> saved;    // persistent: the bytes last written out
  std::vector<uint8_t> initial;  // the profile's contents (non-persistent reboots)
};

struct Timer {
  Platform::TimerId id;
  std::function<void()> fn;
  bool kernel;  // a wait's deadline: survives a reboot
};

// --- The SoC ------------------------------------------------------------------

class Soc : public Platform {
 public:
  explicit Soc(SimOptions options);
  ~Soc() override;

  bool start(std::string* error);
  void wait_for_shutdown();
  std::filesystem::path control_path() const { return run_dir_ / "ctl" / "control.sock"; }
  std::filesystem::path run_dir() const { return run_dir_; }

  // Platform (called with mu_ held).
  int64_t now_ns() const override;
  TimerId schedule_at(int64_t at_ns, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  using Platform::phys_read;
  using Platform::phys_write;
  bool phys_read(const Initiator& who, uint64_t paddr, void* buf, size_t len) override;
  bool phys_write(const Initiator& who, uint64_t paddr, const void* buf, size_t len) override;
  GuardId add_phys_guard(PhysGuard guard) override;
  void remove_phys_guard(GuardId id) override;
  void guest_error(const std::string& source, const std::string& what) override;
  bool load_state(const std::string& key, std::vector<uint8_t>* out) override;
  bool save_state(const std::string& key, std::span<const uint8_t> bytes) override;
  uint64_t boot_count() const override { return boot_count_; }
  bool memory_write(const std::string& name, size_t offset,
                    std::span<const uint8_t> bytes) override;
  bool declare_fuse_memory(const std::string& name) override;
  Device* device(const std::string& name) override;
  Service* service(const std::string& name) override;
  bool phys_backed(uint64_t paddr, uint64_t len) override;
  void declare_irq(Cpu cpu, const std::string& name) override;
  void set_irq(Cpu cpu, const std::string& name, bool level) override;
  void pulse_irq(Cpu cpu, const std::string& name) override;
  std::string fault(const std::string& name) const override;
  std::string value(const std::string& key, const std::string& def) const override;
  std::filesystem::path state_dir() const override { return state_dir_; }
  void log(const std::string& line) override;
  std::shared_ptr<MemObject> create_memory(size_t size, bool writable) override;
  std::span<uint8_t> memory(const std::string& name) override;
  std::shared_ptr<Channel> connect(Cpu cpu, const std::string& port, const Uuid& uuid,
                                   ChannelCallbacks callbacks, long* err) override;

  // Used by the kernel's channel facade.
  long kernel_send(const std::shared_ptr<ChanEnd>& from, std::span<const uint8_t> bytes,
                   std::vector<std::shared_ptr<MemObject>> handles);
  void close_end(const std::shared_ptr<ChanEnd>& end);
  std::mutex& lock() { return mu_; }

 private:
  friend class ControlServer;
  // profile.cc
  bool load_profile(std::string* error);
  bool build(const nlohmann::json& profile, std::string* error);
  bool load_memory(MemoryRec& m);
  void init_memory(MemoryRec& m);
  // At the end of every kernel event (a system call, a timer run, a control
  // request): writes changed persistent memories out, undoes cleared fuse
  // bits and refreshes the published registers.
  void end_event();
  void refresh_published();
  bool phys_access(const Initiator& who, uint64_t paddr, void* buf, size_t len, bool write);
  TimerId schedule(int64_t at_ns, std::function<void()> fn, bool kernel);
  // kernel.cc
  void serve(std::shared_ptr<App> app);
  long syscall(App& app, const kw_req& req, const std::vector<uint8_t>& data,
               std::vector<int>& fds, kw_rep& rep, std::vector<uint8_t>& out, int* out_fd,
               std::unique_lock<std::mutex>& lk);
  long sys_port_create(App& app, const std::string& path, int64_t nbufs, int64_t size,
                       uint32_t flags);
  long sys_connect(App& app, const std::string& path, uint32_t flags,
                   std::unique_lock<std::mutex>& lk);
  long sys_wait(App& app, handle_t h, uint32_t timeout_ms, kw_rep& rep,
                std::vector<uint8_t>& out);
  void complete_wait(App& app, long rc, kw_rep& rep, std::vector<uint8_t>& out);
  void end_unread(App& app);
  bool eval_wait(App& app, long* rc, kw_rep& rep, std::vector<uint8_t>& out);
  long sys_send(App& app, handle_t h, const std::vector<uint8_t>& data, int64_t nbytes,
                int64_t nhandles);
  long sys_read(App& app, const kw_req& req, kw_rep& rep, std::vector<uint8_t>& out);
  long sys_put(App& app, handle_t h, uint32_t id);
  long sys_mmap_io(App& app, const kw_req& req, kw_rep& rep, int* out_fd);
  long sys_prepare_dma(App& app, const kw_req& req, const std::vector<uint8_t>& data,
                       std::vector<uint8_t>& out);
  long sys_finish_dma(App& app, const kw_req& req, std::vector<uint8_t>& out);
  long install(App& app, std::shared_ptr<Object> obj);
  void close_handle(App& app, handle_t h);
  void cleanup(App& app);
  void notify(App* app);
  void notify_all_apps();
  void eval_irq(IrqLine& line);
  std::shared_ptr<IrqLine> irq_line(Cpu cpu, const std::string& name, bool create);
  Port* find_port(Cpu cpu, const std::string& name);
  std::shared_ptr<ChanEnd> new_channel(Port& port, const Uuid& client_uuid, App* client,
                                       std::shared_ptr<ChanEnd>* server_end);
  bool alive(App& app);
  // physical memory
  uint64_t phys_alloc(uint64_t size);
  void phys_free(uint64_t paddr);
  static void note_written(std::map<uint64_t, uint64_t>& set, uint64_t start, uint64_t end);
  PhysRegion* phys_find(uint64_t paddr, uint64_t len, uint64_t* off);
  // apps.cc
 public:
  std::shared_ptr<App> attach(Cpu cpu, const Uuid& uuid, const std::string& name,
                              const std::string& windows_of, int* client_fd, std::string* error);
  bool start_app(const std::string& name, std::string* error);
  bool stop_app(const std::string& name, std::string* error);
  nlohmann::json app_list();
  nlohmann::json app_json(const AppRecord& rec);
  AppRecord* find_app(const std::string& name);
  bool wait_app(const std::string& name, int64_t timeout_ms, std::string* error);
  std::string read_log(const std::string& name);
  // control
  void set_fault(const std::string& name, const std::string& value);
  void set_value(const std::string& key, const std::string& value);
  void clock_step(int64_t ns);
  void clock_scale(double scale);
  std::string device_state(const std::string& name);
  bool device_control(const std::string& name, const std::string& cmd, const std::string& arg,
                      std::string* out);
  nlohmann::json stats();
  bool wait_port(Cpu cpu, const std::string& name, int64_t timeout_ms);
  void request_shutdown();
  bool reboot(std::string* error);
  // Whether `pid` is a process this one started, directly or not (an app or
  // anything an app started; the simulator adopts orphans, so a process
  // that outlives its app still counts). This process itself does not.
  static bool descends_from_self(pid_t pid);
  void renew_boot_values();

 private:
  void launch(AppRecord& rec);
  void reap(AppRecord* rec, pid_t pid);
  void timer_loop();
  void run_due_timers();
  void reap_orphans();
  // Limits and interrupts of a connection, from its app's entry.
  void set_limits(App& app, const AppSpec* spec);

  SimOptions opt_;
  std::filesystem::path run_dir_, state_dir_;
  bool own_run_dir_ = false;
  int64_t last_orphan_scan_ = 0;
  mutable std::mutex mu_;
  std::condition_variable shutdown_cv_, timer_cv_, state_cv_;
  bool shutdown_ = false;
  bool stopping_ = false;

  // clock
  int64_t clk_base_real_ = 0, clk_base_virt_ = 0;
  double clk_scale_ = 1.0;
  std::multimap<int64_t, Timer> timers_;
  TimerId next_timer_ = 1;
  std::thread timer_thread_;

  // kernel
  std::map<std::pair<Cpu, std::string>, Port*> ports_;
  std::map<std::pair<Cpu, std::string>, std::shared_ptr<IrqLine>> irqs_;
  std::set<std::pair<Cpu, std::string>> owned_irqs_;  // named by an app of the profile
  std::set<App*> conns_;
  std::vector<std::thread> threads_;

  // SoC
  std::map<std::string, std::string> faults_, values_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::map<std::string, MemoryRec> memories_;
  std::vector<std::unique_ptr<Service>> services_;
  std::map<GuardId, PhysGuard> guards_;
  GuardId next_guard_ = 1;
  uint64_t guest_errors_ = 0;
  uint64_t register_reads_ = 0;  // answered by a model (not read in place)
  std::deque<std::string> recent_guest_errors_;
  uint64_t boot_count_ = 1;
  std::map<std::string, uint32_t> boot_values_;  // value key -> random bytes per boot
  std::vector<std::shared_ptr<Port>> service_ports_;
  std::map<uint64_t, PhysRegion> phys_;
  uint64_t phys_cursor_ = 0;
  std::map<std::string, std::unique_ptr<AppRecord>> apps_;
  std::vector<std::string> app_order_;
  FILE* log_ = nullptr;

  std::unique_ptr<class ControlServer> control_;
};

void json_to_params(const nlohmann::json& j, std::map<std::string, std::string>* out);

}  // namespace socsim
