// "socsim.test.echo": a service for the simulator's own tests, started only
// when the profile value "socsim.test_service" is "1". It answers "echo:" +
// the request, "two:X" with two replies, a request with a memory handle with
// "mem:" + the handle's first byte, and "call:PORT:PAYLOAD" by connecting to
// the app port PORT (main CPU) as its own identity, sending PAYLOAD and
// passing the app's replies (or "hup") back. One instance serves each CPU.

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

SOCSIM_SERVICE(TestEcho);
SOCSIM_SERVICE(TestEchoZel);

}  // namespace socsim
