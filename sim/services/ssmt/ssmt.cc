// "dev/ssmt": the coprocessor's stream-security service. A request is the
// 8-byte message {0, value} that selects the security domain of the crypto
// engine's DMA stream; the answer is {0, status}, status 0 when accepted.
//
// Controls, for tests:
//   fault "ssmt.status"   answer with this status instead of 0
//   fault "ssmt.fail"     "hangup": close the channel instead of answering
// state(): "requests=N last=0xV" (requests answered, last value accepted).

#include <cstdio>
#include <cstring>

#include "socsim/service.h"

namespace socsim {
namespace {

class Ssmt : public Service {
 public:
  using Service::Service;

  PortSpec port() const override {
    return {"dev/ssmt", Cpu::kZel, IPC_PORT_ALLOW_SECURE_CONNECT, 1, 8};
  }

  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    if (platform().fault("ssmt.fail") == "hangup") {
      ch->close();
      return;
    }
    uint32_t req[2] = {0, 0};
    int32_t status = ERR_INVALID_ARGS;
    if (msg.data.size() == sizeof(req)) {
      std::memcpy(req, msg.data.data(), sizeof(req));
      if (req[0] == 0) {
        status = (int32_t)platform().fault_int("ssmt.status", 0);
        if (status == 0) last_ = req[1];
      }
    }
    requests_++;
    uint32_t rsp[2] = {0, (uint32_t)status};
    ch->send({reinterpret_cast<const uint8_t*>(rsp), sizeof(rsp)});
  }

  std::string state() const override {
    char b[64];
    snprintf(b, sizeof b, "requests=%llu last=0x%x\n", (unsigned long long)requests_, last_);
    return b;
  }

 private:
  uint64_t requests_ = 0;
  uint32_t last_ = 0;
};

SOCSIM_SERVICE(Ssmt);

}  // namespace
}  // namespace socsim
