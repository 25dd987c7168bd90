#pragma once

// The failure switches shared by the coprocessor's small platform services
// that answer one fixed-size reply per request: with the fault "<name>.fail"
//   "refuse"  refuse every connection (the app sees the channel hang up),
//   "hangup"  close the channel instead of answering,
//   "short"   answer one byte less than the reply,
//   "long"    answer one byte more,
// and "<name>.status" put in place of the reply's status (0 otherwise).
// "<name>.cmd" limits the switches to requests with that first word.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "socsim/service.h"

namespace socsim {

class AnswerSwitches {
 public:
  AnswerSwitches(Platform& p, std::string name) : p_(p), name_(std::move(name)) {}

  bool refuse() const { return p_.fault(name_ + ".fail") == "refuse"; }

  // Whether the switches apply to a request with first word `cmd`.
  bool applies(uint32_t cmd) const {
    std::string only = p_.fault(name_ + ".cmd");
    return only.empty() || p_.fault_int(name_ + ".cmd") == (int64_t)cmd;
  }
  int32_t status(uint32_t cmd) const {
    return applies(cmd) ? (int32_t)p_.fault_int(name_ + ".status", 0) : 0;
  }
  // Sends `reply` as the switches say; returns false when the channel was
  // closed instead.
  bool send(const std::shared_ptr<Channel>& ch, uint32_t cmd, std::vector<uint8_t> reply) const {
    std::string fail = applies(cmd) ? p_.fault(name_ + ".fail") : "";
    if (fail == "hangup") {
      ch->close();
      return false;
    }
    if (fail == "short") reply.pop_back();
    if (fail == "long") reply.push_back(0);
    ch->send(reply);
    return true;
  }

 private:
  Platform& p_;
  std::string name_;
};

// Little-endian words as reply bytes.
inline std::vector<uint8_t> reply_words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(w >> (8 * i)));
  return out;
}

}  // namespace socsim
