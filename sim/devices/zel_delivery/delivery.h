#pragma once

// The coprocessor's mailbox delivery: the peer of the main processor's
// mailbox to the coprocessor. Each command rung in goes, as one 64-byte
// message {leading word, the 60-byte command}, to the coprocessor port that
// serves its id, under the identity that port admits; its 64-byte answer is
// posted back as the mailbox reply.
//
// The table is made of profile values, per command id in the form "0x41":
//   mbox.port.<id>  the port (a command without one is answered status 1)
//   mbox.uuid.<id>  the identity presented (default: mbox.delivery_uuid)
//   mbox.lead.<id>  the leading word (default: the instance's "lead_word")
// A command that names a buffer (args 0 and 1 its physical address, low
// word first, arg 2 its size) carries one memory handle of at least 4096
// bytes, filled from physical memory; what the port leaves in it is copied
// back before the reply is posted; an image authentication (0x32, 0x5a,
// 0xf0) carries the 4096-byte header page that args 0 and 1 name. A port
// not there yet is waited for (up to the value mbox.port_wait_ms, 2000)
// while its app starts; no port, an answer that is not 64 bytes or a closed
// channel gives status 128.
//
// Fault switches (<name> is the instance's name):
//   <name>.no_answer   1: the command is delivered and never answered
//   <name>.no_rewrite  1: the reply keeps the command word as it was sent
//   <name>.valc        a value count put in the reply (e.g. 14)
//   <name>.status      a status put in the reply
//   <name>.oversize    1: values[0] becomes one more than the answer may
//                      fill (the buffer's size, a chip call's reply capacity)
//   <name>.val0        "CMD:VALUE": values[0] of command CMD's replies
//   <name>.patch.<id>  "OFF:HEX[,OFF:HEX...]": for command <id>, those bytes
//                      are written at those offsets of the named buffer
//                      before it is copied back (what a faulty or
//                      compromised coprocessor would leave there)
// state() shows whether a command is outstanding, the commands answered, a
// fingerprint of the last buffer carried (its size and the start of its
// SHA-256) and the recent commands.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "../mbox/mbox.h"
#include "socsim/device.h"

namespace socsim::mbox {

class Delivery : public Device, public MailboxPeer {
 public:
  Delivery(Platform& p, const DeviceConfig& c);
  void on_request(Mailbox& mbox, const Words& words) override;
  void on_reset() override;
  std::string state() const override;

  struct Record {
    uint32_t cmd, argc, status, valc, val0;
    std::string port;
    uint32_t arg0;  // the first argument (a control command's sub-operation)
  };

 private:
  struct Pending;
  void deliver(const std::shared_ptr<Pending>& p);
  void finish(const std::shared_ptr<Pending>& p, const uint32_t* rsp, bool ok);
  std::shared_ptr<Channel> channel(const std::string& port, const Uuid& id, long* err);

  std::map<std::string, std::shared_ptr<Channel>> channels_;
  std::shared_ptr<Pending> pending_;
  std::deque<Record> recent_;
  uint64_t delivered_ = 0;
  uint64_t commands_ = 0;  // answered, since the last reset
  std::string last_buffer_;  // "<size> sha256:<16 hex digits>" of the last buffer carried
};

}  // namespace socsim::mbox
