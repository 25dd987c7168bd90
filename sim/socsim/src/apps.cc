// The SoC profile, app launching and the app records.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "soc.h"

// Turns a JSON profile into the simulated SoC's values, memories, devices, service ports and app
// records, then runs the apps as child processes that talk to the simulator over socket pairs.
// load_profile settles which JSON applies and hands it to build; launching and attaching read the
// records build fills, so it must succeed first. A launched app gets one thread that serves its
// connection and one that waits for its process. It counts as ended only when its state has left
// kRunning and conn_closed is set, which wait_app waits for on state_cv_. Records and connections
// are shared between these threads under mu_.
extern char** environ;

namespace socsim {

std::vector<std::pair<std::string, ServiceFactory>>& service_registry();

namespace {

using nlohmann::json;

// Takes a JSON integer or a string in any base stoull detects, so 4096, "4096" and "0x1000" give
// the same value. *out may be written even on failure ("12k" stores 12), so callers must test the
// result.
bool to_u64(const json& j, uint64_t* out) {
  if (j.is_number_unsigned() || j.is_number_integer()) {
    // Without this test -1 would convert to 2^64-1 and pass as a huge size or offset.
    if (j.is_number_integer() && j.get<int64_t>() < 0) return false;
    *out = j.get<uint64_t>();
    return true;
  }
  if (j.is_string()) {
    try {
      size_t pos = 0;
      std::string s = j.get<std::string>();
      *out = std::stoull(s, &pos, 0);
      // stoull stops at the first character it can't use; comparing the position with the length
      // refuses trailing text.
      return pos == s.size();
    } catch (...) {
      // stoull throws when there are no digits or the value doesn't fit in 64 bits.
      return false;
    }
  }
  return false;
}

// Reads two digits per byte: "0aff" gives 0x0a, 0xff, and an empty string gives no bytes and
// succeeds. The vector is replaced, not appended to, so build can reuse one for several entries.
bool hex_decode(const std::string& hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v;
    if (sscanf(hex.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Lays one profile over another: arrays are appended, objects are joined by key, and other values
// are replaced. {"values": {"a": 1}} with {"values": {"a": 2, "b": 3}} laid over it gives a = 2, b
// = 3.
void merge(json& into, const json& part) {
  for (auto& [k, v] : part.items()) {
    if (v.is_array()) {
      for (auto& e : v) into[k].push_back(e);
    } else if (v.is_object()) {
      // The join goes one level deep only: a later part that lists a service's section replaces
      // that whole section, not single keys in it.
      for (auto& [k2, v2] : v.items()) into[k][k2] = v2;
    } else {
      into[k] = v;
    }
  }
}

bool read_json(const std::filesystem::path& p, json* out, std::string* error) {
  std::ifstream in(p);
  if (!in) {
    *error = "cannot read profile " + p.string();
    return false;
  }
  try {
    *out = json::parse(in);
  } catch (const std::exception& e) {
    *error = "profile " + p.string() + ": " + e.what();
    return false;
  }
  // merge and load_profile work on keys, so a valid JSON array or number is refused here.
  if (!out->is_object()) {
    *error = "profile " + p.string() + ": not an object";
    return false;
  }
  return true;
}

bool default_profile(json* out, std::string* error) {
  *out = json::object();
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code form, a directory that can't be opened gives no files instead of an
  // exception, and the profile is then an empty object.
  for (auto& e : std::filesystem::directory_iterator(SOCSIM_DEFAULT_PROFILE_DIR, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // Directory order is unspecified, and in merge the later file wins and array entries keep their
  // order of arrival; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    json part;
    if (!read_json(f, &part, error)) return false;
    merge(*out, part);
  }
  return true;
}

// Resolves the executable of an app: {path, emulator argv prefix}.
std::pair<std::filesystem::path, std::vector<std::string>> resolve_binary(const AppSpec& spec) {
  // An emulator is used only if the directory variable for the app's own CPU is set and not empty.
  // Otherwise the binary comes from the host directory and runs directly, with an empty prefix.
  const char* zel = getenv("SOCSIM_APP_DIR_ZEL");
  const char* main_dir = getenv("SOCSIM_APP_DIR_MAIN");
  if (spec.cpu == Cpu::kZel && zel && *zel) return {std::filesystem::path(zel) / spec.binary, {"qemu-arm"}};
  if (spec.cpu == Cpu::kMain && main_dir && *main_dir)
    return {std::filesystem::path(main_dir) / spec.binary, {"qemu-aarch64", "-cpu", "max"}};
  const char* host = getenv("SOCSIM_APP_DIR_HOST");
  std::filesystem::path dir = host && *host ? host : SOCSIM_HOST_APP_DIR;
  return {dir / spec.binary, {}};
}

// launch uses execve, which doesn't search PATH, so the emulator's full name is found here. Empty
// when no entry has an executable of that name.
std::string find_in_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    auto p = std::filesystem::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

const char* state_name(AppState s) {
  switch (s) {
    case AppState::kNotStarted: return "not-started";
    case AppState::kMissing: return "missing";
    case AppState::kRunning: return "running";
    case AppState::kExited: return "exited";
    case AppState::kKilled: return "killed";
  }
  return "?";
}

// A kernel connection: [0] the simulator's end, [1] the app's. The rest of
// a long reply waits at most this long for a client to read it.
bool kernel_socketpair(int sv[2]) {
  // SEQPACKET keeps message boundaries. Close-on-exec keeps both ends out of other programs the
  // process starts; launch gives the app its end through dup2, which drops the flag on the copy.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  timeval tv{5, 0};
  setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

}  // namespace

// Strings are stored without quotes and anything else as JSON text: "x" becomes x, 4 becomes 4,
// {"a":1} stays {"a":1}. Keys already in the map are overwritten.
void json_to_params(const json& j, std::map<std::string, std::string>* out) {
  for (auto& [k, v] : j.items()) (*out)[k] = v.is_string() ? v.get<std::string>() : v.dump();
}

// An empty path means the default profile alone. A named file stands alone too, unless it sets
// include_default; then the default is loaded first and the file merged over it, so the file's
// values win.
bool Soc::load_profile(std::string* error) {
  json profile = json::object();
  if (opt_.profile_path.empty()) {
    if (!default_profile(&profile, error)) return false;
  } else {
    json file;
    if (!read_json(opt_.profile_path, &file, error)) return false;
    if (file.value("include_default", false) && !default_profile(&profile, error)) return false;
    file.erase("include_default");
    merge(profile, file);
  }
  // Written before build runs, so the merged profile can be read even when build rejects it.
  std::ofstream(run_dir_ / "profile.json") << profile.dump(2) << "\n";
  // The json library throws on a missing required key or a value of the wrong type; the catch
  // turns that into an ordinary error message.
  try {
    return build(profile, error);
  } catch (const std::exception& e) {
    *error = std::string("profile: ") + e.what();
    return false;
  }
}

// The order matters: app windows refer to devices and memories by name, so those must exist before
// the apps are read. On failure it returns at once and leaves what it has already built in place.
bool Soc::build(const json& profile, std::string* error) {
  if (profile.contains("values")) json_to_params(profile["values"], &values_);
  json boot_values = profile.contains("boot_values") ? profile["boot_values"] : json::object();
  for (auto& [key, n] : boot_values.items()) {
    uint64_t bytes = 0;
    if (!to_u64(n, &bytes) || bytes == 0 || bytes > 4096) {
      *error = "boot value " + key + ": bad byte count";
      return false;
    }
    boot_values_[key] = static_cast<uint32_t>(bytes);
  }
  renew_boot_values();
  for (const json& m : profile.value("memories", json::array())) {
    std::string name = m.at("name").get<std::string>();
    uint64_t size = 0, paddr = 0;
    if (!to_u64(m.at("size"), &size) || size == 0 || size > (64u << 20) ||
        (m.contains("paddr") && !to_u64(m["paddr"], &paddr))) {
      *error = "memory " + name + ": bad size or paddr";
      return false;
    }
    auto shm = ShmObject::create(size, true, false);
    if (!shm || memories_.count(name)) {
      *error = "memory " + name + ": cannot create (or listed twice)";
      return false;
    }
    MemoryRec& rec = memories_[name];
    rec.shm = shm;
    rec.persist = m.value("persist", false);
    rec.fuse = m.value("fuse", false);
    rec.file = state_dir_ / ("mem-" + name + ".bin");
    // Contents are layered: the fill byte everywhere, then "hex" from offset 0, then the "hex_at"
    // pieces. Size 4, fill 255 and hex "0102" give 01 02 ff ff.
    rec.initial.assign(size, static_cast<uint8_t>(m.value("fill", 0)));
    std::vector<uint8_t> init;
    if (m.contains("hex") && (!hex_decode(m["hex"].get<std::string>(), &init) || init.size() > size)) {
      *error = "memory " + name + ": bad hex";
      return false;
    }
    std::copy(init.begin(), init.end(), rec.initial.begin());
    // "hex_at": {"OFFSET": "HEX", ...}: contents placed at offsets.
    const json hex_at = m.value("hex_at", json::object());  // items() must not outlive it
    for (auto& [at, hex] : hex_at.items()) {
      uint64_t off = 0;
      // The key is wrapped in json so that to_u64 parses it like any string, hex included. off is
      // compared with size before the subtraction, which would wrap otherwise; with size 4096 and
      // offset 4094 at most 2 bytes fit.
      if (!to_u64(json(at), &off) || !hex.is_string() || !hex_decode(hex.get<std::string>(), &init) ||
          off > size || init.size() > size - off) {
        *error = "memory " + name + ": bad hex_at " + at;
        return false;
      }
      std::copy(init.begin(), init.end(), rec.initial.begin() + static_cast<long>(off));
    }
    // The profile's contents apply to a persistent memory only when its saved file can't be
    // loaded.
    if (!rec.persist || !load_memory(rec)) init_memory(rec);
    rec.saved.assign(shm->data(), shm->data() + size);
    if (rec.persist && !std::filesystem::exists(rec.file)) {
      rec.saved.clear();  // written out at the first sync
    }
    // Address 0, also the default, means the memory has no place in the physical map; windows can
    // still name it.
    if (paddr) {
      uint64_t off;
      // The second test refuses a range that reaches into 0x80000000 up to 0xF0000000. From
      // 0x7FFFF000, size 0x1000 ends exactly at the limit and passes, while 0x2000 is refused.
      if (phys_find(paddr, 1, &off) || (paddr < 0xF0000000ull && paddr + size > 0x80000000ull)) {
        *error = "memory " + name + ": physical range overlaps";
        return false;
      }
      phys_.emplace(paddr, PhysRegion{size, shm->data(), nullptr, nullptr, rec.fuse});
    }
  }
  for (const json& d : profile.value("devices", json::array())) {
    DeviceConfig cfg;
    cfg.name = d.at("name").get<std::string>();
    cfg.model = d.value("model", cfg.name);
    uint64_t size = cfg.size;
    if ((d.contains("cpu") && !parse_cpu(d["cpu"].get<std::string>(), &cfg.cpu)) ||
        (d.contains("size") && !to_u64(d["size"], &size)) || size == 0 || size > (1u << 24)) {
      *error = "device " + cfg.name + ": bad cpu or size";
      return false;
    }
    cfg.size = static_cast<uint32_t>(size);
    uint64_t paddr = 0;
    if (d.contains("paddr") && !to_u64(d["paddr"], &paddr)) {
      *error = "device " + cfg.name + ": bad paddr";
      return false;
    }
    // Keys other than the five handled here are passed to the device model as text parameters.
    json params = d;
    for (const char* k : {"name", "model", "cpu", "size", "paddr"}) params.erase(k);
    json_to_params(params, &cfg.params);
    const DeviceFactory* f = find_device_model(cfg.model);
    if (!f) {
      *error = "device " + cfg.name + ": unknown model " + cfg.model;
      return false;
    }
    if (devices_.count(cfg.name)) {
      *error = "device " + cfg.name + " listed twice";
      return false;
    }
    auto dev = (*f)(*this, cfg);
    if (paddr) {
      uint64_t off;
      if (phys_find(paddr, 1, &off) || phys_find(paddr + cfg.size - 1, 1, &off) ||
          (paddr < 0xF0000000ull && paddr + cfg.size > 0x80000000ull)) {
        *error = "device " + cfg.name + ": physical range overlaps";
        return false;
      }
      // A device region carries the device pointer where a memory region carries its data pointer.
      // The raw pointer stays valid below, since moving the owner into devices_ doesn't move the
      // device.
      phys_.emplace(paddr, PhysRegion{cfg.size, nullptr, nullptr, dev.get(), false});
    }
    devices_[cfg.name] = std::move(dev);
  }
  // Reset once every device exists, so a model may look up its peers.
  for (auto& [name, dev] : devices_) dev->reset();
  json sections = profile.contains("services") ? profile["services"] : json::object();
  for (auto& [name, factory] : service_registry()) {
    auto svc = factory(*this);
    std::map<std::string, std::string> params;
    if (sections.contains(name) && sections[name].is_object()) json_to_params(sections[name], &params);
    svc->bind(name, std::move(params));
    // A disabled service is destroyed here, before it gets any ports.
    if (!svc->enabled()) continue;
    for (const PortSpec& spec : svc->ports()) {
      // Names are looked up per CPU. A service that overrides neither port() nor ports() yields
      // one spec with an empty name and is refused here.
      if (spec.name.empty() || find_port(spec.cpu, spec.name)) {
        *error = "service " + name + ": port " + spec.name + " empty or taken";
        return false;
      }
      auto p = std::make_shared<Port>();
      p->name = spec.name;
      p->cpu = spec.cpu;
      p->flags = spec.flags;
      p->queue_len = std::max<uint32_t>(1, spec.queue_len);
      p->max_msg = spec.max_msg_size;
      p->service = svc.get();
      // ports_ holds a plain pointer; service_ports_ keeps the port alive, and services_ does the
      // same for the service the port points to.
      ports_[{spec.cpu, spec.name}] = p.get();
      service_ports_.push_back(p);
    }
    services_.push_back(std::move(svc));
  }
  // Per memory: the apps with writable windows on it, and with read-only ones.
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> memory_access;
  for (const json& a : profile.value("apps", json::array())) {
    auto rec = std::make_unique<AppRecord>();
    AppSpec& s = rec->spec;
    s.name = a.at("name").get<std::string>();
    s.binary = a.value("binary", s.name);
    if (!parse_cpu(a.value("cpu", "main"), &s.cpu) ||
        (a.contains("uuid") && !parse_uuid(a["uuid"].get<std::string>(), &s.uuid))) {
      *error = "app " + s.name + ": bad cpu or uuid";
      return false;
    }
    s.autostart = a.value("autostart", true);
    for (const json& x : a.value("irqs", json::array())) {
      s.irqs.insert(x.get<std::string>());
      owned_irqs_.insert({s.cpu, x.get<std::string>()});
    }
    // A limit that is absent or 0 makes set_limits fall back to the SoC-wide value.
    if ((a.contains("max_queued_bytes") && !to_u64(a["max_queued_bytes"], &s.max_queued_bytes)) ||
        (a.contains("max_memref_bytes") && !to_u64(a["max_memref_bytes"], &s.max_memref_bytes))) {
      *error = "app " + s.name + ": bad limit";
      return false;
    }
    for (const json& x : a.value("args", json::array())) s.args.push_back(x.get<std::string>());
    for (const json& w : a.value("windows", json::array())) {
      WindowSpec ws;
      uint64_t id = 0, size = 0;
      if (!to_u64(w.at("id"), &id) || (w.contains("size") && !to_u64(w["size"], &size))) {
        *error = "app " + s.name + ": bad window";
        return false;
      }
      uint64_t offset = 0;
      if (w.contains("offset") && !to_u64(w["offset"], &offset)) {
        *error = "app " + s.name + ": bad window offset";
        return false;
      }
      ws.id = static_cast<uint32_t>(id);
      ws.device = w.value("device", "");
      ws.memory = w.value("memory", "");
      // Any access other than "r" counts as writable, including a missing one.
      ws.writable = w.value("access", "rw") != "r";
      uint64_t full = 0;
      bool fuse = false;
      if (!ws.device.empty() && devices_.count(ws.device)) {
        full = devices_[ws.device]->size();
      } else if (!ws.memory.empty() && memories_.count(ws.memory)) {
        full = memories_[ws.memory].shm->size();
        fuse = memories_[ws.memory].fuse;
      }
      std::string what = "app " + s.name + ": window " + std::to_string(id);
      // full is still 0 if the name matched nothing. With full 8192 and offset 4096, size may be
      // at most 4096, and 0 means the rest. offset is tested first so the subtraction can't wrap.
      if (!full || offset >= full || size > full - offset) {
        *error = what + " names no device or memory, or does not fit in it";
        return false;
      }
      ws.offset = static_cast<uint32_t>(offset);
      ws.size = static_cast<uint32_t>(size ? size : full - offset);
      // Registers are words; a memory window is mapped in pages, so one that
      // is a part of its memory must start and end on page boundaries.
      bool partial = ws.offset != 0 || ws.size != full;
      // A partial window may end off a page boundary only where its memory ends: in 10000 bytes,
      // offset 8192 with size 1808 is accepted, size 1000 is not.
      if ((!ws.device.empty() && (ws.offset % 4 || ws.size % 4)) ||
          (!ws.memory.empty() && partial &&
           (ws.offset % 4096 || (ws.offset + ws.size != full && ws.size % 4096)))) {
        *error = what + ": offset or size not aligned";
        return false;
      }
      if (fuse && ws.writable) {
        *error = what + ": a fuse memory is only mapped read-only";
        return false;
      }
      s.windows.push_back(ws);
    }
    if (apps_.count(s.name)) {
      *error = "app " + s.name + " listed twice";
      return false;
    }
    for (const WindowSpec& ws : s.windows) {
      if (ws.memory.empty()) continue;
      auto& [rw_apps, ro_apps] = memory_access[ws.memory];
      (ws.writable ? rw_apps : ro_apps).insert(s.name);
    }
    rec->log = run_dir_ / "logs" / (s.name + ".log");
    // Keeps the profile's order for app_list.
    app_order_.push_back(s.name);
    apps_[s.name] = std::move(rec);
  }
  // A memory behind read-only windows is sealed against writing; so one
  // memory cannot be writable for one app and read-only for another. An app
  // may see its own writable memory through a read-only window too (a view
  // of part of it): that window guards nothing the app could not write.
  for (auto& [name, m] : memories_) {
    const auto& [rw_apps, ro_apps] = memory_access[name];
    const bool any_rw = !rw_apps.empty();
    bool any_ro = false;
    for (const std::string& a : ro_apps) {
      if (!rw_apps.count(a)) any_ro = true;
    }
    if (any_rw && any_ro) {
      *error = "memory " + name + ": mapped writable by one app and read-only by another";
      return false;
    }
    any_ro = any_ro || (!any_rw && !ro_apps.empty());
    // Sealed if no app can write it and it is either read through some window or a fuse. An app
    // with both a writable and a read-only window leaves it unsealed; a memory with no windows is
    // sealed only if it is a fuse.
    if (!m.shm->seal(!any_rw && (any_ro || m.fuse))) {
      *error = "memory " + name + ": cannot seal";
      return false;
    }
  }
  return true;
}

// --- Launching ---------------------------------------------------------------------

void Soc::launch(AppRecord& rec) {
  auto [path, emu] = resolve_binary(rec.spec);
  ++rec.starts;
  rec.error.clear();
  if (access(path.c_str(), X_OK) != 0) {
    rec.state = AppState::kMissing;
    rec.error = "no executable " + path.string();
    log("socsim: app " + rec.spec.name + ": " + rec.error);
    state_cv_.notify_all();
    return;
  }
  std::vector<std::string> argv = emu;
  if (!argv.empty()) {
    std::string exe = find_in_path(argv[0]);
    if (exe.empty()) {
      rec.state = AppState::kMissing;
      rec.error = "no " + argv[0] + " on PATH";
      state_cv_.notify_all();
      return;
    }
    argv[0] = exe;
  }
  std::error_code ec;
  // The child changes to the run directory before execve, where a relative path would no longer
  // resolve.
  argv.push_back(std::filesystem::absolute(path, ec).string());
  for (auto& x : rec.spec.args) argv.push_back(x);
  std::vector<std::string> env;
  // An inherited KESLIN_SOCKET_FD is dropped, so that the app finds just the entry added below.
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "KESLIN_SOCKET_FD=", 17) != 0) env.emplace_back(*e);
  env.emplace_back("KESLIN_SOCKET_FD=3");
  // Built before fork because the child of a threaded process must not allocate. The pointers
  // refer into argv and env, which must not change from here on.
  std::vector<char*> cargv, cenv;
  for (auto& x : argv) cargv.push_back(x.data());
  cargv.push_back(nullptr);
  for (auto& x : env) cenv.push_back(x.data());
  cenv.push_back(nullptr);

  std::string run_dir = run_dir_.string();  // the apps' working directory
  int sv[2];
  if (!kernel_socketpair(sv)) {
    rec.state = AppState::kMissing;
    rec.error = "socketpair failed";
    return;
  }
  // Append mode keeps the output of earlier starts in the same log.
  int logfd = ::open(rec.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int nullfd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    int s = sv[1] == 3 ? fcntl(3, F_DUPFD_CLOEXEC, 10) : sv[1];
    if (nullfd >= 0) dup2(nullfd, 0);
    if (logfd >= 0) {
      dup2(logfd, 1);
      dup2(logfd, 2);
    }
    // dup2 leaves the new descriptor open across execve. Had the socket already been 3, dup2 would
    // do nothing and its close-on-exec flag would stay, hence the copy to 10 or above first.
    dup2(s, 3);
    // Nothing else of the simulator's (or its parent's) reaches the app.
    close_range(4, ~0u, 0);
    if (chdir(run_dir.c_str()) != 0) _exit(126);
    execve(cargv[0], cargv.data(), cenv.data());
    static const char msg[] = "socsim: exec failed\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    // _exit skips the simulator's exit handlers and buffered output, which the child inherited.
    // The app then shows as exited with code 126.
    _exit(126);
  }
  ::close(sv[1]);
  if (logfd >= 0) ::close(logfd);
  if (nullfd >= 0) ::close(nullfd);
  if (pid < 0) {
    ::close(sv[0]);
    rec.state = AppState::kMissing;
    rec.error = "fork failed";
    return;
  }
  auto app = std::make_shared<App>();
  app->name = rec.spec.name;
  app->cpu = rec.spec.cpu;
  app->uuid = rec.spec.uuid;
  app->windows = rec.spec.windows;
  app->who = Initiator::app(app->name, app->cpu, app->uuid);
  set_limits(*app, &rec.spec);
  app->fd = sv[0];
  app->record = &rec;
  app->pid = pid;
  rec.conn = app;
  // Together with the state this blocks a second start until the old connection is cleaned up.
  rec.conn_closed = false;
  rec.pid = pid;
  rec.state = AppState::kRunning;
  rec.code = 0;
  conns_.insert(app.get());
  // The thread holds its own shared_ptr, so the App outlives any change to rec.conn; conns_ has
  // only a plain pointer.
  threads_.emplace_back([this, app] { serve(app); });
  threads_.emplace_back([this, r = &rec, pid] { reap(r, pid); });
  state_cv_.notify_all();
}

// Waits without mu_, since the app may run for long, and takes the lock only to record the result.
void Soc::reap(AppRecord* rec, pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> g(mu_);
  // A record that already names another process is left alone.
  if (rec->pid != pid) return;
  if (WIFEXITED(st)) {
    rec->state = AppState::kExited;
    rec->code = WEXITSTATUS(st);
  } else {
    rec->state = AppState::kKilled;
    rec->code = WIFSIGNALED(st) ? WTERMSIG(st) : -1;
  }
  // What the app sent before it ended (the writes its exit flushed) is
  // still queued: the connection thread handles it and then reads EOF. A
  // call blocked on the app's behalf sees the hang-up and ends.
  if (auto& c = rec->conn) {
    // shutdown wakes a thread blocked on the socket but keeps the descriptor number in use,
    // whereas close could let it be reused under that thread.
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    c->cv.notify_all();
  }
  log("socsim: app " + rec->spec.name + " " + state_name(rec->state) + " " + std::to_string(rec->code));
  state_cv_.notify_all();
}

// The app's own nonzero limit comes first, then the profile's "kernel." value, then 64 MiB for
// queued bytes or 256 MiB for memrefs. A null spec, from a client that borrows no app, skips the
// first step and sets no irqs.
void Soc::set_limits(App& app, const AppSpec* spec) {
  constexpr int64_t kQueued = 64ll << 20, kMemref = 256ll << 20;
  Account& a = *app.account;
  a.max_queued = spec && spec->max_queued_bytes ? spec->max_queued_bytes
                                                 : static_cast<uint64_t>(value_int("kernel.max_queued_bytes", kQueued));
  a.max_memref = spec && spec->max_memref_bytes ? spec->max_memref_bytes
                                                 : static_cast<uint64_t>(value_int("kernel.max_memref_bytes", kMemref));
  if (spec) app.irqs = spec->irqs;
}

AppRecord* Soc::find_app(const std::string& name) {
  auto it = apps_.find(name);
  return it == apps_.end() ? nullptr : it->second.get();
}

bool Soc::start_app(const std::string& name, std::string* error) {
  AppRecord* rec = find_app(name);
  if (!rec) {
    *error = "no app " + name;
    return false;
  }
  // The process may be gone while its connection thread is still handling queued messages; a
  // launch then would replace rec.conn too early.
  if (rec->state == AppState::kRunning || !rec->conn_closed) {
    *error = "app " + name + " is running";
    return false;
  }
  launch(*rec);
  if (rec->state == AppState::kMissing) {
    *error = rec->error;
    return false;
  }
  return true;
}

// Needs mu_ held, as wait_app does. reap records the kill as "killed" with code 9. An app that has
// already ended is not signalled, but its connection cleanup is still awaited, for at most 10
// seconds.
bool Soc::stop_app(const std::string& name, std::string* error) {
  AppRecord* rec = find_app(name);
  if (!rec) {
    *error = "no app " + name;
    return false;
  }
  if (rec->state == AppState::kRunning) kill(rec->pid, SIGKILL);
  return wait_app(name, 10000, error);
}

// Waits (real time) until the app has ended and its connection is cleaned up.
// Called with mu_ held.
bool Soc::wait_app(const std::string& name, int64_t timeout_ms, std::string* error) {
  AppRecord* rec = find_app(name);
  if (!rec) {
    *error = "no app " + name;
    return false;
  }
  // Takes over the caller's lock so that wait_for can free it; reap needs it to record the exit.
  std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
  bool ok = state_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    // A simulator that is stopping also ends the wait with true, so true doesn't prove then that
    // the app has ended.
    return (rec->state != AppState::kRunning && rec->conn_closed) || stopping_;
  });
  // Leaves mu_ locked for the caller; otherwise the destructor would unlock it and the caller
  // would unlock it again.
  lk.release();
  if (!ok) *error = "app " + name + " still running";
  return ok;
}

json Soc::app_json(const AppRecord& r) {
  json j;
  j["name"] = r.spec.name;
  j["cpu"] = cpu_name(r.spec.cpu);
  j["uuid"] = uuid_string(r.spec.uuid);
  j["state"] = state_name(r.state);
  j["code"] = r.code;
  j["pid"] = r.pid;
  j["starts"] = r.starts;
  // Blocked in a wait with a deadline: a test may step the clock past it.
  bool timed_wait = false;
  // Matches by name, so a client attached under the app's name counts too. Waits without a
  // deadline are left out, as no clock step ends them.
  for (App* a : conns_)
    if (a->name == r.spec.name && a->wait.active && !a->wait.infinite) timed_wait = true;
  j["timed_wait"] = timed_wait;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

json Soc::app_list() {
  json list = json::array();
  for (auto& n : app_order_) list.push_back(app_json(*apps_[n]));
  return list;
}

// "socsim" selects the simulator's own log and is tested before app names. An unknown name gives
// an empty string, the same as an empty log.
std::string Soc::read_log(const std::string& name) {
  std::filesystem::path p;
  if (name == "socsim") {
    // The simulator's log goes through a stdio buffer, so recent lines may not be in the file yet.
    // Apps write to their files from their own processes.
    if (log_) fflush(log_);
    p = run_dir_ / "logs" / "socsim.log";
  } else if (AppRecord* r = find_app(name)) {
    p = r->log;
  } else {
    return {};
  }
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens a connection with no process behind it: no record is linked and no reap thread started.
// The caller receives the other end in *client_fd, set only on success. windows_of lends the
// client a listed app's windows, limits and irqs, whether or not that app is running.
std::shared_ptr<App> Soc::attach(Cpu cpu, const Uuid& uuid, const std::string& name,
                                 const std::string& windows_of, int* client_fd,
                                 std::string* error) {
  auto app = std::make_shared<App>();
  app->name = name.empty() ? "client" : name;
  app->cpu = cpu;
  app->uuid = uuid;
  app->who = Initiator::app(app->name, cpu, uuid);
  if (!windows_of.empty()) {
    AppRecord* r = find_app(windows_of);
    if (!r) {
      *error = "no app " + windows_of;
      return nullptr;
    }
    app->windows = r->spec.windows;
  }
  // The second lookup can't be null, because an unknown name has already returned above.
  set_limits(*app, windows_of.empty() ? nullptr : &find_app(windows_of)->spec);
  int sv[2];
  if (!kernel_socketpair(sv)) {
    *error = "socketpair failed";
    return nullptr;
  }
  app->fd = sv[0];
  *client_fd = sv[1];
  conns_.insert(app.get());
  threads_.emplace_back([this, app] { serve(app); });
  return app;
}

}  // namespace socsim
