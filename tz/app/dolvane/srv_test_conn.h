#pragma once

// A main-processor client's channel to one of dolvane's ports in a test
// SoC: any identity (empty: the normal world), messages with memory
// references, replies with a bound wait.

#include <vector>

#include "socsim/channel.h"

namespace iecs_test {

using socsim::client::Shm;

struct Conn : socsim::client::Channel {
  using Channel::Channel;
  std::vector<uint8_t> reply(uint32_t ms = 30000, bool* hup = nullptr) {
    return Channel::reply(ms, hup);
  }
  std::vector<uint8_t> call(const std::vector<uint8_t>& msg,
                            const std::vector<const Shm*>& shms = {}, bool* hup = nullptr) {
    if (send(msg, shms) != (long)msg.size()) return {};
    return reply(30000, hup);
  }
};

}  // namespace iecs_test
