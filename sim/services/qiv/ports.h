#pragma once

// The coprocessor's two ports to the discrete chip, over one Chip:
//
// "com.ostrell.zel.qiv" (call port): one call per message, the 16-byte call
// header {0, app id, params, max_reply} and the request body, answered with
// {0x80000000, relay status, app status} and the reply body; a refused call
// gets the 8-byte {cmd | 0x80000000, status}: ERR_INVALID_ARGS for a cmd
// other than 0 or a message under 16 bytes, ERR_BAD_LEN for max_reply above
// kMaxBody. Admits the identities of the profile value "qiv.zel_port_uuids"
// (comma separated).
//
// The receiver of mailbox command 0x41 (port named by "qiv.mbox_port"): the
// delivered form, one leading word and the 60-byte mbox_req {0x41, 8, app id,
// params, request address low, high, request length, reply address low,
// high, reply capacity}; the request body is read from and the reply body
// written to physical memory, and the answer is the 64-byte mbox_rsp
// {0x80000041, status, 2, reply length, app status}. A delivery of another
// size, another command, another argument count, a length above kMaxBody or
// memory that is not there gets mailbox status 1 and changes nothing. Admits
// the identity of "qiv.mbox_client_uuid" alone.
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

#include "chip.h"
#include "socsim/platform.h"

namespace socsim::qiv {

inline constexpr char kCallPort[] = "com.ostrell.zel.qiv";
inline constexpr char kDefaultMboxPort[] = "com.ostrell.zel.qiv.vorn_call";
inline constexpr uint32_t kCallMsgMax = 4096;
inline constexpr uint32_t kMaxBody = kCallMsgMax - 16;
inline constexpr uint32_t kMboxCmd = 0x41;

class ChipPorts {
 public:
  explicit ChipPorts(Platform& platform);

  // The chip of this SoC, shared by both ports.
  static std::shared_ptr<ChipPorts> of(Platform& platform);

  bool admit_call(const Channel& ch) const;
  bool admit_mbox(const Channel& ch) const;
  void on_call(const std::shared_ptr<Channel>& ch, const Message& msg);
  void on_mbox(const std::shared_ptr<Channel>& ch, const Message& msg);

  Chip& chip() { return chip_; }
  std::string describe() { return chip_.describe(); }

 private:
  // Sends an answer now or, with qiv.late_ms, later, behind earlier answers.
  void answer(const std::shared_ptr<Channel>& ch, std::vector<uint8_t> bytes);

  Platform& platform_;
  Chip chip_;
  int64_t busy_until_ns_ = 0;
};

}  // namespace socsim::qiv
