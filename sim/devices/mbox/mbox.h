#pragma once

// A hardware mailbox between a client CPU and a peer. The client writes its
// request into the shared data words and rings the doorbell; the peer (a
// device that implements MailboxPeer, named by the instance's "peer"
// parameter) answers by calling reply(), at once or later; the client reads
// the reply from the same words and acknowledges it. The power-management
// controller is one peer; the main processor's mailbox to the coprocessor
// has the same registers and another peer.
//
// Registers: 0x24 reply_ack (write 1), 0x28 int_mask, 0x2c status (bit 0
// reply ready, read-only), 0x40 doorbell (write 1), 0x80 + 4n data[n],
// n < 16. The optional "irq" parameter names the client's reply interrupt,
// raised while a reply is ready and int_mask bit 0 is clear.

#include <array>
#include <cstdint>

#include "socsim/device.h"

namespace socsim::mbox {

constexpr uint32_t kReplyAck = 0x24, kIntMask = 0x28, kStatus = 0x2c, kDoorbell = 0x40,
                   kData = 0x80, kDataWords = 16;
using Words = std::array<uint32_t, kDataWords>;

class Mailbox;

class MailboxPeer {
 public:
  virtual ~MailboxPeer() = default;
  // A request was rung in; answer with mbox.reply() now or later (or never).
  virtual void on_request(Mailbox& mbox, const Words& words) = 0;
};

class Mailbox : public Device {
 public:
  Mailbox(Platform& p, const DeviceConfig& c);
  // The peer's answer: the data words it rewrites (from word 0), then the
  // ready bit. Ignored when no request is outstanding.
  void reply(const uint32_t* words, size_t count);
  bool busy() const { return busy_; }
  uint64_t requests() const { return requests_; }
  void update() override;
  void on_reset() override;
  std::string state() const override;

 private:
  void ring();
  bool busy_ = false;
  uint64_t requests_ = 0;
};

}  // namespace socsim::mbox
