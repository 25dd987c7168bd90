// The simulator's services for the coprocessor's two chip ports (ports.h).

#include "ports.h"
#include "socsim/service.h"

namespace socsim::qiv {
namespace {

class QivCallPort : public Service {
 public:
  // ChipPorts::of hands both services the same object, so a call on one port changes the state
  // that the other port sees and reports.
  explicit QivCallPort(Platform& p) : Service(p), chip_(ChipPorts::of(p)) {}
  PortSpec port() const override {
    // kCallMsgMax leaves room for the 16-byte call header and a body of kMaxBody, 4080 bytes.
    return {kCallPort, Cpu::kZel, IPC_PORT_ALLOW_SECURE_CONNECT, 4, kCallMsgMax};
  }
  bool on_connect(const std::shared_ptr<Channel>& ch) override { return chip_->admit_call(*ch); }
  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    chip_->on_call(ch, msg);
  }
  std::string state() const override { return chip_->describe(); }

 private:
  std::shared_ptr<ChipPorts> chip_;
};

class QivMboxPort : public Service {
 public:
  explicit QivMboxPort(Platform& p) : Service(p), chip_(ChipPorts::of(p)) {}
  PortSpec port() const override {
    // 64 bytes hold the leading word plus the 60-byte mbox_req, and also the whole mbox_rsp.
    return {platform_name(), Cpu::kZel, IPC_PORT_ALLOW_SECURE_CONNECT, 4, 64};
  }
  bool on_connect(const std::shared_ptr<Channel>& ch) override { return chip_->admit_mbox(*ch); }
  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    chip_->on_mbox(ch, msg);
  }
  std::string state() const override { return chip_->describe(); }

 private:
  std::string platform_name() const {
    // port() is const but platform() is called on a non-const object, hence the cast; the call
    // only reads a value.
    return const_cast<QivMboxPort*>(this)->platform().value("qiv.mbox_port", kDefaultMboxPort);
  }
  std::shared_ptr<ChipPorts> chip_;
};

}  // namespace

SOCSIM_SERVICE(QivCallPort);
SOCSIM_SERVICE(QivMboxPort);

}  // namespace socsim::qiv
