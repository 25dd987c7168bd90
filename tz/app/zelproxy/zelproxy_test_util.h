#pragma once

// What zelproxy's tests share: little-endian words, and one client channel
// to a port of the main processor with a chosen identity ("" the normal
// world).

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "clients/mbox_cmd.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "socsim/channel.h"
#include "socsim/client.h"

namespace zelproxy_test {

using Bytes = std::vector<uint8_t>;

inline Bytes words(std::initializer_list<uint32_t> w, const Bytes& tail = {}) {
  Bytes out;
  for (uint32_t v : w)
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
inline uint32_t word(const Bytes& b, size_t i) {
  uint32_t v = 0;
  if (b.size() >= 4 * i + 4) std::memcpy(&v, b.data() + 4 * i, 4);
  return v;
}

struct Conn : socsim::client::Channel {
  using Channel::Channel;
  bool open(uint32_t ms = 300) { return Channel::open(ms); }
  bool refused(uint32_t ms = 10000) { return Channel::refused(ms); }
  void send(const Bytes& msg) { EXPECT_EQ(Channel::send(msg), (long)msg.size()); }
  // Sends `msg` and returns the reply: empty when none came, with *hup
  // when the channel closed instead.
  Bytes call(const Bytes& msg, bool* hup = nullptr, uint32_t ms = 60000) {
    send(msg);
    return reply(hup, ms);
  }
  // The next reply (empty when none came within `ms`).
  Bytes reply(bool* hup = nullptr, uint32_t ms = 60000) { return Channel::reply(ms, hup); }
};

constexpr uint32_t kBody = 0x48000000;     // the firmware carve-out
constexpr uint32_t kHdr = 0x481f0000;      // a page in it for what a command names
constexpr uint32_t kDspBody = 0x10000000;  // the DSP's carve-out

// The main processor's loader: writes into the firmware carve-outs (as the
// coprocessor's loader windows show them) and sends its own mailbox
// commands to the coprocessor, between zelproxy's (which are done by then).
struct Loader {
  std::unique_ptr<socsim::client::Client> zel, main;
  uint8_t* carve = nullptr;
  uint8_t* dsp_carve = nullptr;
  mbox_dev dev{};
  explicit Loader(socsim::client::Sim& sim) {
    zel = sim.attach(socsim::Cpu::kZel, socsim::client::make_uuid(0x46), "fw-loader");
    zel->use();
    const uint32_t rw =
        KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE;
    void* p = nullptr;
    EXPECT_GE(keslin_mmap(&p, 0x200000, rw, 1), 0);
    carve = (uint8_t*)p;
    EXPECT_GE(keslin_mmap(&p, 0x400000, rw, 2), 0);
    dsp_carve = (uint8_t*)p;
    socsim::Uuid id{};
    socsim::parse_uuid("6c6f6164-6572-0000-0000-000000000001", &id);
    main = sim.attach(socsim::Cpu::kMain, id, "zelproxy", "loader");
    main->use();
    EXPECT_EQ(mbox_dev_init(&dev, 20, 4096, nullptr), 0);
    dev.wait_forever = 1;
  }
  // Places `page` at kHdr and sends `cmd` with `args`: the reply's status.
  uint32_t command(uint32_t cmd, std::vector<uint32_t> args, const Bytes& page) {
    std::memcpy(carve + (kHdr - kBody), page.data(), page.size());
    main->use();
    mbox_req req = {cmd, (uint32_t)args.size(), {}};
    for (size_t i = 0; i < args.size() && i < MBOX_MAX_ARGS_NUM; i++) req.args[i] = args[i];
    mbox_rsp rsp = {};
    mbox_send_zel_cmd(&dev, &req, &rsp);
    return rsp.status;
  }
};

}  // namespace zelproxy_test
