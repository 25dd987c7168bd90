// "com.ostrell.zel.mic_switch" (the port the value mbox.port.0x78 names):
// the coprocessor's receiver of mailbox command 0x78, the microphone power
// switch. It admits the mailbox delivery's identity (mbox.delivery_uuid)
// alone and takes the delivered form {leading word, 0x78, argc 2, 1, value}:
// value 1 powers the microphone, 0 mutes it; it answers the 64-byte reply
// {0x80000078, status, 0}. Another length, command, count, first argument
// or value gets status 1 and changes nothing.
//
// Fault switch "mic.status": that status, nothing changes.
// state(): "mic=on|off switches=N".

#include <cstdio>
#include <cstring>

#include "socsim/service.h"

namespace socsim {
namespace {

constexpr uint32_t kCmd = 0x78, kDelivered = 64;

class MicSwitch : public Service {
 public:
  using Service::Service;

  PortSpec port() const override {
    return {platform().value("mbox.port.0x78", "com.ostrell.zel.mic_switch"), Cpu::kZel,
            IPC_PORT_ALLOW_SECURE_CONNECT, 1, kDelivered};
  }

  bool on_connect(const std::shared_ptr<Channel>& ch) override {
    Uuid id;
    return parse_uuid(platform().value("mbox.delivery_uuid"), &id) && id == ch->peer();
  }

  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    uint32_t w[16] = {};
    bool ok = msg.data.size() == kDelivered;
    if (ok) std::memcpy(w, msg.data.data(), sizeof w);
    ok = ok && w[1] == kCmd && w[2] == 2 && w[3] == 1 && w[4] <= 1;
    uint32_t status = ok ? (uint32_t)platform().fault_int("mic.status", 0) : 1;
    if (ok && status == 0) {
      on_ = w[4] == 1;
      switches_++;
    }
    uint32_t rsp[16] = {kCmd | 0x80000000u, status, 0};
    ch->send({reinterpret_cast<const uint8_t*>(rsp), sizeof rsp});
  }

  void on_reboot() override {
    on_ = true;
    switches_ = 0;
  }

  std::string state() const override {
    char b[64];
    snprintf(b, sizeof b, "mic=%s switches=%llu\n", on_ ? "on" : "off",
             (unsigned long long)switches_);
    return b;
  }

 private:
  bool on_ = true;
  uint64_t switches_ = 0;
};

SOCSIM_SERVICE(MicSwitch);

}  // namespace
}  // namespace socsim
