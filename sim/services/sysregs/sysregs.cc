// "dev/sysregs": the coprocessor's system-register service. A request is one
// 4-byte command (0 life-cycle state, 1 provisioning enabled, 2 root-hash
// selection); the answer is 12 bytes {0, status, value}, the value from the
// profile:
//   value "sysregs.lcs"               life-cycle state (default 2)
//   value "sysregs.provision_enabled" (default 1)
//   value "sysregs.root_hash_sel"     (default 0)
// An unknown command or a request of another length is answered with status
// ERR_INVALID_ARGS. Switches "sysregs.fail", "sysregs.status" and
// "sysregs.cmd": see common/answer_switches.h.
// state(): "requests=N" (requests received).

#include <cstdio>

#include "../common/answer_switches.h"

namespace socsim {
namespace {

class Sysregs : public Service {
 public:
  explicit Sysregs(Platform& p) : Service(p), sw_(p, "sysregs") {}

  PortSpec port() const override {
    return {"dev/sysregs", Cpu::kZel, IPC_PORT_ALLOW_SECURE_CONNECT, 1, 16};
  }
  bool on_connect(const std::shared_ptr<Channel>&) override { return !sw_.refuse(); }

  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    requests_++;
    uint32_t cmd = UINT32_MAX;
    if (msg.data.size() == 4) std::memcpy(&cmd, msg.data.data(), 4);
    int32_t status = 0;
    uint32_t value = 0;
    switch (cmd) {
      case 0: value = (uint32_t)platform().value_int("sysregs.lcs", 2); break;
      case 1: value = (uint32_t)platform().value_int("sysregs.provision_enabled", 1); break;
      case 2: value = (uint32_t)platform().value_int("sysregs.root_hash_sel", 0); break;
      default: status = ERR_INVALID_ARGS; break;
    }
    if (int32_t s = sw_.status(cmd)) {
      status = s;
      value = 0;
    }
    sw_.send(ch, cmd, reply_words({0, (uint32_t)status, value}));
  }

  std::string state() const override {
    return "requests=" + std::to_string(requests_) + "\n";
  }

 private:
  AnswerSwitches sw_;
  uint64_t requests_ = 0;
};

SOCSIM_SERVICE(Sysregs);

}  // namespace
}  // namespace socsim
