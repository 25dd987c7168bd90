#pragma once

// morvath's firmware port in the simulator for the firmware tests: a boot
// with a life-cycle state, the loader's windows on the firmware carve-outs,
// the test script's images, one call per command, the block models' state.

#include <openssl/sha.h>

#include "auth_srv.h"
#include "fw_auth.h"
#include "fw_ctrl.h"
#include "hw_harness.h"

namespace hwtest {

constexpr char kPort[] = "image-manager-port";
constexpr uint32_t kBody = 0x48000000;     // the firmware carve-out
constexpr uint32_t kDspBody = 0x10000000;  // the DSP's carve-out

inline void put32(Bytes& b, uint32_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }

// A version 0 kru configuration: the whole region at the body, level 0.
inline std::string kru_cfg(uint32_t load = kBody, uint32_t fw_size = 0x10000, uint32_t version = 0,
                           uint32_t level = 0, uint32_t data_base = 0, uint32_t data_size = 0) {
  Bytes c(256, 0);
  put32(c, 0x00, load);
  put32(c, 0x04, load);
  put32(c, 0x08, fw_size);
  put32(c, 0x1c, version);
  put32(c, 0x20, level);
  put32(c, 0x24, data_base);
  put32(c, 0x28, data_size);
  return hex(c);
}

struct Image {
  Bytes hdr, body;
};

inline Image make(json spec) {
  json j = json::parse(script("image '" + spec.dump() + "'"));
  return {unhex(j["hdr"]), unhex(j["body"])};
}

inline std::string sha256_hex(const Bytes& b) {
  uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  return hex(Bytes(d, d + 32));
}

class Fw : public ::testing::Test {
 protected:
  void boot(uint32_t lcs, json values = json::object(), json fuses = json::object()) {
    values["sysregs.lcs"] = lcs;
    values["sjtag.alive_bit4"] = 0;
    sim_ = Sim::start({.profile_json = profile(values, fuses)});
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kPort)) << sim_->log("morvath");
    loader_ = sim_->attach(Cpu::kZel, socsim::client::make_uuid(0x46), "fw-loader");
    loader_->use();
    const uint32_t rw = KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                        KESLIN_MMAP_FLAG_PROT_WRITE;
    void *p1 = nullptr, *p2 = nullptr;
    ASSERT_GE(keslin_mmap(&p1, 0x200000, rw, 1), 0);
    ASSERT_GE(keslin_mmap(&p2, 0x400000, rw, 2), 0);
    carveout_ = (uint8_t*)p1;
    dsp_carveout_ = (uint8_t*)p2;
    port_ = std::make_unique<PortClient>(*sim_, kPort, client_uuid(kPort));
  }
  // Where `len` bytes at physical address `addr` lie in the loader's
  // windows (null: outside both carve-outs).
  uint8_t* at(uint32_t addr, size_t len) {
    if (addr >= kDspBody && addr + len <= kDspBody + 0x400000) return dsp_carveout_ + (addr - kDspBody);
    if (addr >= kBody && addr + len <= kBody + 0x200000) return carveout_ + (addr - kBody);
    return nullptr;
  }
  // Places the body (where the carve-outs hold it) and sends the header
  // with `cmd`.
  Reply auth(uint32_t cmd, const Image& img, uint32_t addr = kBody, uint32_t lead = 0) {
    if (uint8_t* dst = at(addr, img.body.size())) memcpy(dst, img.body.data(), img.body.size());
    Page page;
    page.put(0, img.hdr);
    handle_t h = page.handle(*port_);
    port_->send(cmd, {0, 0, addr, 0}, h, lead);
    keslin_close(h);
    return port_->reply();
  }
  Reply ctrl(uint32_t sub, uint32_t cmd = ZEL_MB_CMD_KRU_CTRL) { return port_->call(cmd, {sub}); }
  // The saved configuration through `cmd` into a buffer of `size` bytes.
  Reply config(uint32_t cmd, uint32_t size, Page& page) {
    handle_t h = page.handle(*port_);
    Reply r = port_->call(cmd, {0, 0, size}, h);
    keslin_close(h);
    return r;
  }
  bool has(const char* dev, const std::string& t) {
    return sim_->device_state(dev).find(t) != std::string::npos;
  }
  std::string regions() {
    std::string s = sim_->device_state("dev/slc");
    return s.substr(0, s.find('\n'));
  }
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> loader_;
  uint8_t* carveout_ = nullptr;
  uint8_t* dsp_carveout_ = nullptr;
  std::unique_ptr<PortClient> port_;
};

}  // namespace hwtest
