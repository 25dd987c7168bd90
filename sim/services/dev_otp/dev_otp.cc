// "dev/otp": the coprocessor's platform OTP service. A request is the 4-byte
// word 1; the answer is 8 bytes {0, rollback}, the rollback value from the
// profile:
//   value "dev_otp.rollback" (default 0)
// Any other request is answered {0, ERR_INVALID_ARGS}. Switches
// "dev_otp.fail" and "dev_otp.status" (a value put in place of the rollback,
// e.g. a negative error): see common/answer_switches.h.
// state(): "requests=N" (requests received).

#include "../common/answer_switches.h"

namespace socsim {
namespace {

class DevOtp : public Service {
 public:
  explicit DevOtp(Platform& p) : Service(p), sw_(p, "dev_otp") {}

  PortSpec port() const override {
    return {"dev/otp", Cpu::kZel, IPC_PORT_ALLOW_SECURE_CONNECT, 1, 16};
  }
  bool on_connect(const std::shared_ptr<Channel>&) override { return !sw_.refuse(); }

  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    requests_++;
    uint32_t cmd = 0;
    if (msg.data.size() == 4) std::memcpy(&cmd, msg.data.data(), 4);
    int32_t value = cmd == 1 ? (int32_t)platform().value_int("dev_otp.rollback", 0)
                             : ERR_INVALID_ARGS;
    if (int32_t s = sw_.status(cmd)) value = s;
    sw_.send(ch, cmd, reply_words({0, (uint32_t)value}));
  }

  std::string state() const override {
    return "requests=" + std::to_string(requests_) + "\n";
  }

 private:
  AnswerSwitches sw_;
  uint64_t requests_ = 0;
};

SOCSIM_SERVICE(DevOtp);

}  // namespace
}  // namespace socsim
