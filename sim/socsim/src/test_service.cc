// "socsim.test.echo": a service for the simulator's own tests, started only
// when the profile value "socsim.test_service" is "1". It answers "echo:" +
// the request, "two:X" with two replies, a request with a memory handle with
// "mem:" + the handle's first byte, and "call:PORT:PAYLOAD" by connecting to
// the app port PORT (main CPU) as its own identity, sending PAYLOAD and
// passing the app's replies (or "hup") back. One instance serves each CPU.

#include <map>
#include <string>

#include "socsim/service.h"

namespace socsim {
namespace {

class TestEcho : public Service {
 public:
  using Service::Service;

  PortSpec port() const override {
    return {"socsim.test.echo", Cpu::kMain,
            IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT, 4, 256};
  }
  bool enabled() const override {
    return const_cast<TestEcho*>(this)->platform().value("socsim.test_service") == "1";
  }

  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    std::string req(msg.data.begin(), msg.data.end());
    if (!msg.handles.empty()) {
      reply(ch, "mem:" + std::string(1, static_cast<char>(msg.handles[0]->data()[0])));
    } else if (req.rfind("two:", 0) == 0) {
      reply(ch, req.substr(4));
      reply(ch, req.substr(4));
    } else if (req.rfind("call:", 0) == 0) {
      size_t colon = req.find(':', 5);
      std::string port = req.substr(5, colon - 5);
      std::weak_ptr<Channel> back = ch;
      long err;
      Uuid self;
      self.fill(0xEE);
      auto out = platform().connect(
          Cpu::kMain, port, self,
          {[this, back](Message& m) {
             if (auto c = back.lock()) reply(c, std::string(m.data.begin(), m.data.end()));
           },
           [this, back] {
             if (auto c = back.lock()) reply(c, "hup");
           }},
          &err);
      if (!out) {
        reply(ch, "err:" + std::to_string(err));
        return;
      }
      std::string payload = colon == std::string::npos ? "" : req.substr(colon + 1);
      out->send({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
      ch->user = out;  // the outgoing channel lives as long as this one
    } else {
      reply(ch, "echo:" + req);
    }
  }

 private:
  static void reply(const std::shared_ptr<Channel>& ch, const std::string& s) {
    ch->send({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
};

}  // namespace

// The same on the coprocessor.
class TestEchoZel : public TestEcho {
 public:
  using TestEcho::TestEcho;
  PortSpec port() const override {
    PortSpec p = TestEcho::port();
    p.cpu = Cpu::kZel;
    return p;
  }
};

// "TestMulti": one service on two ports ("socsim.test.a" on the main CPU,
// "socsim.test.b" on the coprocessor), with a profile section. "hello"
// answers "<port> <greeting param>"; "flood:N" queues N numbered replies,
// going on each time the client's full queue frees; "find:NAME" answers
// whether a device or service of that name exists.
class TestMulti : public Service {
 public:
  using Service::Service;
  std::vector<PortSpec> ports() const override {
    uint32_t flags = IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT;
    return {{"socsim.test.a", Cpu::kMain, flags, 2, 64}, {"socsim.test.b", Cpu::kZel, flags, 2, 64}};
  }
  bool enabled() const override { return platform().value("socsim.test_service") == "1"; }

  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    std::string req(msg.data.begin(), msg.data.end());
    if (req == "hello") {
      send(ch, ch->port() + " " + param("greeting", "none"));
    } else if (req.rfind("flood:", 0) == 0) {
      flood_[ch.get()] = {0, std::stoi(req.substr(6))};
      pump(ch);
    } else if (req.rfind("find:", 0) == 0) {
      std::string n = req.substr(5);
      send(ch, platform().device(n) ? "device" : platform().service(n) ? "service" : "none");
    }
  }
  void on_send_unblocked(const std::shared_ptr<Channel>& ch) override { pump(ch); }
  void on_close(const std::shared_ptr<Channel>& ch) override { flood_.erase(ch.get()); }

 private:
  static long send(const std::shared_ptr<Channel>& ch, const std::string& s) {
    return ch->send({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  void pump(const std::shared_ptr<Channel>& ch) {
    auto it = flood_.find(ch.get());
    if (it == flood_.end()) return;
    auto& [next, total] = it->second;
    while (next < total && send(ch, std::to_string(next)) > 0) ++next;
    if (next == total) flood_.erase(it);
  }
  std::map<Channel*, std::pair<int, int>> flood_;
};

SOCSIM_SERVICE(TestEcho);
SOCSIM_SERVICE(TestEchoZel);
SOCSIM_SERVICE(TestMulti);

}  // namespace socsim
