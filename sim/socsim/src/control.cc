/*
 * Accepts connections on a local stream socket, turns each newline-ended JSON request into calls
 * on the simulated system and answers with one line of JSON, sometimes with a file descriptor
 * attached. One thread accepts, and each admitted client gets a thread that reads, handles and
 * replies in order. mu_ guards the client set and the stop flag, while the simulator's own lock is
 * held for the whole handling of a request. Stopping first shuts the sockets down so that blocked
 * calls return, then joins the accept thread and after it the client threads.
 */
#include "control.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fdmsg.h"
#include "soc.h"

namespace socsim {

using nlohmann::json;

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(const std::filesystem::path& path, std::string* error) {
  path_ = path;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An equal size is refused too, because strcpy also writes the terminating zero.
  if (path.string().size() >= sizeof sa.sun_path) {
    *error = "control socket path too long";
    return false;
  }
  strcpy(sa.sun_path, path.c_str());
  // bind fails on a path that exists, so a socket left there by an earlier run has to go first.
  unlink(path.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 16) != 0) {
    *error = std::string("control socket: ") + strerror(errno);
    return false;
  }
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void ControlServer::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The first call does the work; a later one, such as the destructor's after an explicit stop,
    // ends here.
    if (stopping_) return;
    stopping_ = true;
    // shutdown wakes the blocked accept4 but keeps the descriptor number taken; it is closed only
    // after the join, so the number cannot be reused under accept_loop().
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  // Once the accept thread is gone, threads_ no longer grows and can be walked without mu_. The
  // lock has to be free here, since serve() takes it on its way out.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  unlink(path_.c_str());
}

void ControlServer::accept_loop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
    // Apps and every process they start never speak here.
    if (ok) ok = !Soc::descends_from_self(cred.pid);
    std::lock_guard<std::mutex> g(mu_);
    // Tested under mu_: a client added after stop() went through clients_ would never be shut
    // down, and the join of its thread would hang.
    if (!ok || stopping_) {
      ::close(fd);
      continue;
    }
    clients_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Bytes collect in buf until it holds a newline, so a request may come in pieces or several may
// come at once; what follows the newline stays for the next round.
void ControlServer::serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      // The limit is tested before the chunk is added, so an unfinished line can reach 1 MiB plus
      // 4096 bytes before the connection ends.
      if (n <= 0 || buf.size() > (1u << 20)) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      json reply;
      int out_fd = -1;
      // Bad JSON and absent or mistyped fields throw; the client gets an error reply and keeps its
      // connection.
      try {
        reply = handle(json::parse(line), &out_fd);
      } catch (const std::exception& e) {
        reply = {{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
      }
      std::string text = reply.dump() + "\n";
      iovec iov{text.data(), text.size()};
      ssize_t n = keslin_wire::send_fds(fd, &iov, 1, &out_fd, out_fd >= 0 ? 1 : 0);
      if (out_fd >= 0) ::close(out_fd);
      if (n < 0) goto done;
      size_t sent = static_cast<size_t>(n);
      while (sent < text.size()) {
        n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) goto done;
        sent += static_cast<size_t>(n);
      }
      // The shutdown is requested only now, so that the client has its reply first. handle() has
      // released the simulator's lock, so it can be taken again.
      if (reply.value("shutdown", false)) {
        std::lock_guard<std::mutex> g(soc_.lock());
        soc_.request_shutdown();
      }
    }
  }
done:
  std::lock_guard<std::mutex> g(mu_);
  // Erased and closed under one hold of mu_, so stop() cannot shut down a number that already
  // belongs to another file.
  clients_.erase(fd);
  ::close(fd);
}

json ControlServer::handle(const json& req, int* fd_out) {
  std::string op = req.at("op").get<std::string>();
  std::string err;
  json r = {{"ok", true}};
  std::lock_guard<std::mutex> g(soc_.lock());
  auto fail = [&](const std::string& e) { return json{{"ok", false}, {"error", e}}; };
  auto cpu_of = [&](Cpu* c) { return parse_cpu(req.value("cpu", "main"), c); };
  if (op == "attach") {
    Cpu cpu;
    Uuid uuid{};
    std::string u = req.value("uuid", "");
    if (!cpu_of(&cpu) || (!u.empty() && !parse_uuid(u, &uuid))) return fail("bad cpu or uuid");
    if (!soc_.attach(cpu, uuid, req.value("name", "client"), req.value("windows_of", ""), fd_out, &err))
      return fail(err);
  } else if (op == "apps") {
    r["apps"] = soc_.app_list();
  } else if (op == "start" || op == "stop" || op == "restart") {
    std::string app = req.at("app").get<std::string>();
    // "stop" runs only stop_app, "start" only start_app, and "restart" both in that order; a
    // failed stop keeps the start from running.
    if ((op != "start" && !soc_.stop_app(app, &err)) || (op != "stop" && !soc_.start_app(app, &err)))
      return fail(err);
  } else if (op == "wait_app") {
    std::string app = req.at("app").get<std::string>();
    if (!soc_.wait_app(app, req.value("timeout_ms", 10000), &err)) return fail(err);
    r["app"] = soc_.app_json(*soc_.find_app(app));
  } else if (op == "log") {
    r["text"] = soc_.read_log(req.at("app").get<std::string>());
  } else if (op == "fault") {
    soc_.set_fault(req.at("name").get<std::string>(), req.value("value", ""));
  } else if (op == "value") {
    std::string key = req.at("key").get<std::string>();
    if (req.contains("value")) soc_.set_value(key, req["value"].get<std::string>());
    r["value"] = soc_.value(key, "");
  } else if (op == "clock") {
    if (req.contains("scale")) soc_.clock_scale(req["scale"].get<double>());
    if (req.contains("step_ns")) soc_.clock_step(req["step_ns"].get<int64_t>());
    r["now_ns"] = soc_.now_ns();
  } else if (op == "device") {
    r["state"] = soc_.device_state(req.at("name").get<std::string>());
  } else if (op == "device_control") {
    std::string out;
    // out carries the result on success and the error text on failure.
    if (!soc_.device_control(req.at("name").get<std::string>(), req.at("cmd").get<std::string>(),
                             req.value("arg", ""), &out))
      return fail(out);
    r["result"] = out;
  } else if (op == "stats") {
    r["stats"] = soc_.stats();
  } else if (op == "wait_port") {
    Cpu cpu;
    if (!cpu_of(&cpu)) return fail("bad cpu");
    if (!soc_.wait_port(cpu, req.at("name").get<std::string>(), req.value("timeout_ms", 10000)))
      return fail("no port " + req.at("name").get<std::string>());
  } else if (op == "reboot") {
    if (!soc_.reboot(&err)) return fail(err);
    r["boot_count"] = soc_.boot_count();
  } else if (op == "shutdown") {
    r["shutdown"] = true;
  } else {
    return fail("unknown op " + op);
  }
  soc_.end_event();
  return r;
}

}  // namespace socsim
