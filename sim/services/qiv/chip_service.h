#pragma once

// The coprocessor's two ports to the discrete chip, over one Chip:
//
// "com.ostrell.zel.qiv" (call port): one call per message, the 16-byte call
// header {0, app id, params, max_reply} and the request body, answered with
// {0x80000000, relay status, app status} and the reply body; a refused call
// gets the 8-byte {cmd | 0x80000000, status}: ERR_INVALID_ARGS for a cmd
// other than 0 or a message under 16 bytes, ERR_BAD_LEN for max_reply above
// kMaxBody. Admits the identities listed (comma separated) in "call_clients"
// of the service's profile section ("services": {"QivChip": {...}}).
//
// The receiver of mailbox command 0x41, on the port that the profile value
// "mbox.port.0x41" names (the mailbox delivery reads the same value): the
// delivered form, one leading word and the 60-byte mbox_req {0x41, 8, app id,
// params, request address low, high, request length, reply address low,
// high, reply capacity}; the request body is read from and the reply body
// written to physical memory, and the answer is the 64-byte mbox_rsp
// {0x80000041, status, 2, reply length, app status}. A delivery of another
// size, another command, another argument count, a length above kMaxBody or
// memory that is not there gets mailbox status 1 and changes nothing. Admits
// the mailbox delivery's identity, the profile value "mbox.delivery_uuid",
// alone.
//
// Transport fault switches (the app-level ones are in chip.h):
//   qiv.link_down    calls never reach the chip: relay status ERR_IO on the
//                    call port, mailbox status 128 on 0x41
//   qiv.no_answer    calls reach nothing and nobody answers
//   qiv.late_ms      answers go out this many virtual ms late (the chip works
//                    one call at a time, so later answers queue behind)
//   qiv.malformed    8, 9, 10, 11: the call port answers that many bytes of
//                    the reply header with status 0; oversize: a body one
//                    byte above max_reply (on 0x41 a reply length above the
//                    capacity); count: 0x41 answers with 3 values;
//                    encoding: the body is not a valid message (chip.h)

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "socsim/service.h"

namespace socsim::qiv {

inline constexpr char kCallPort[] = "com.ostrell.zel.qiv";
inline constexpr char kDefaultMboxPort[] = "com.ostrell.zel.qiv.vorn_call";
inline constexpr uint32_t kCallMsgMax = 4096;
inline constexpr uint32_t kMaxBody = kCallMsgMax - 16;
inline constexpr uint32_t kMboxCmd = 0x41;

class QivChip : public Service {
 public:
  using Service::Service;

  std::vector<PortSpec> ports() const override;
  bool on_connect(const std::shared_ptr<Channel>& ch) override;
  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override;
  void on_reboot() override { busy_until_ns_ = 0; }
  std::string state() const override;

  Chip& chip() const;

 private:
  std::string mbox_port() const;
  void on_call(const std::shared_ptr<Channel>& ch, const Message& msg);
  void on_mbox(const std::shared_ptr<Channel>& ch, const Message& msg);
  // Sends an answer now or, with qiv.late_ms, later, behind earlier answers.
  void answer(const std::shared_ptr<Channel>& ch, std::vector<uint8_t> bytes);

  mutable std::unique_ptr<Chip> chip_;  // made at first use, once the profile is known
  int64_t busy_until_ns_ = 0;
};

}  // namespace socsim::qiv
