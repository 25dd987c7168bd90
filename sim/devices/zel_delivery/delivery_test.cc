// The main processor's mailbox to the coprocessor, driven by the mailbox
// client: chip calls reach the chip's receiver by physical address, key
// wrapping reaches kennary with its memory handle and the result comes back
// into physical memory, and the delivery's failures and fault switches.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clients/mbox_cmd.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "socsim/client.h"
#include "test_fragments.h"

using socsim::Cpu;
using socsim::client::Sim;

namespace {

constexpr uint32_t kWindow = 20;

// One page made visible to devices, both ways.
struct DmaPage {
  uint8_t* p = nullptr;
  uint64_t paddr = 0;
  DmaPage() {
    p = (uint8_t*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memset(p, 0, 4096);
  }
  ~DmaPage() { munmap(p, 4096); }
  void prepare() {
    keslin_dma_pmem pm{};
    EXPECT_EQ(keslin_prepare_dma(p, 4096, KESLIN_DMA_FLAG_BIDIRECTIONAL, &pm, 1), 1);
    paddr = pm.paddr;
  }
  void finish() { EXPECT_EQ(keslin_finish_dma(p, 4096, KESLIN_DMA_FLAG_BIDIRECTIONAL), 0); }
  uint32_t lo() const { return (uint32_t)paddr; }
  uint32_t hi() const { return (uint32_t)(paddr >> 32); }
};

// The key bridge with the crypto engine behind it, the chip, and the
// mailbox itself.
std::string profile() {
  return delivery_test::fragments({"zel-dolvane.json", "kennary.json", "qiv.json", "zelproxy.json"});
}

class ZelDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = Sim::start({.profile_json = profile(), .clock_scale = 0}).release();
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "com.ostrell.zel.kdn"));
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "com.ostrell.zel.qiv.vorn_call"));
    socsim::Uuid id;
    socsim::parse_uuid("7a656c70-726f-7879-0000-000000000001", &id);
    client_ = sim_->attach(Cpu::kMain, id, "zelproxy").release();
    client_->use();
    ASSERT_EQ(mbox_dev_init(&dev_, kWindow, 4096, nullptr), 0);
  }
  static void TearDownTestSuite() {
    delete client_;
    delete sim_;
  }
  void SetUp() override {
    client_->use();
    for (const char* f : {"no_answer", "no_rewrite", "valc", "status", "oversize"})
      sim_->clear_fault(std::string("zel_delivery.") + f);
  }

  int send(uint32_t cmd, std::vector<uint32_t> args, mbox_rsp* rsp) {
    mbox_req req{cmd, (uint32_t)args.size(), {}};
    if (!args.empty()) std::memcpy(req.args, args.data(), 4 * args.size());
    return mbox_send_zel_cmd(&dev_, &req, rsp);
  }
  uint32_t reg(uint32_t off) { return mmio_read32(dev_.base + off / 4); }

  static Sim* sim_;
  static socsim::client::Client* client_;
  static mbox_dev dev_;
};
Sim* ZelDelivery::sim_;
socsim::client::Client* ZelDelivery::client_;
mbox_dev ZelDelivery::dev_;

TEST_F(ZelDelivery, ChipCallsGoByPhysicalAddress) {
  // App 0 method 19: the debug answer, one byte (0: not allowed).
  DmaPage req, rsp;
  std::memset(rsp.p, 0xee, 16);
  req.prepare();
  rsp.prepare();
  mbox_rsp r{};
  ASSERT_EQ(send(0x41, {0, 19, req.lo(), req.hi(), 0, rsp.lo(), rsp.hi(), 16}, &r), 0);
  rsp.finish();
  req.finish();
  EXPECT_EQ(r.cmd, 0x80000041u);
  EXPECT_EQ(r.status, 0u);
  ASSERT_EQ(r.argc, 2u);
  EXPECT_EQ(r.values[0], 1u);  // reply length
  EXPECT_EQ(r.values[1], 0u);  // app status
  EXPECT_EQ(rsp.p[0], 0);
  EXPECT_EQ(rsp.p[1], 0xee);

  // A reply capacity the answer does not fit: the chip's own app status.
  rsp.prepare();
  ASSERT_EQ(send(0x41, {0, 19, req.lo(), req.hi(), 0, rsp.lo(), rsp.hi(), 0}, &r), 0);
  rsp.finish();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.values[1], 0x104u);
}

TEST_F(ZelDelivery, KeyWrappingReachesKennaryWithItsBuffer) {
  DmaPage buf;
  for (int i = 0; i < 32; i++) buf.p[i] = (uint8_t)(0x20 + i);
  buf.prepare();
  mbox_rsp r{};
  ASSERT_EQ(send(0x46, {buf.lo(), buf.hi(), 4096, 32, 0}, &r), 0);
  buf.finish();
  EXPECT_EQ(r.cmd, 0x80000046u);
  EXPECT_EQ(r.status, 0u);
  ASSERT_EQ(r.argc, 1u);
  EXPECT_EQ(r.values[0], 80u);
  std::vector<uint8_t> blob(buf.p, buf.p + 80);
  std::vector<uint8_t> key;
  for (int i = 0; i < 32; i++) key.push_back((uint8_t)(0x20 + i));
  EXPECT_EQ(std::search(blob.begin(), blob.end(), key.begin(), key.end()), blob.end())
      << "the key must not stand in its blob";

  // The blob it wrote back rewraps into a per-boot blob.
  buf.prepare();
  ASSERT_EQ(send(0x47, {buf.lo(), buf.hi(), 4096, 80, 0}, &r), 0);
  buf.finish();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.values[0], 80u);
  EXPECT_NE(std::vector<uint8_t>(buf.p, buf.p + 80), blob);
}

TEST_F(ZelDelivery, CommandsTheDeliveryCannotCarry) {
  struct Case {
    const char* what;
    uint32_t cmd;
    std::vector<uint32_t> args;
    uint32_t status;
  } cases[] = {
      {"no port serves it", 0x99, {}, 1},
      {"a buffer without its size", 0x46, {0x1000, 0}, 1},
      {"a buffer above 64 KiB", 0x46, {0x1000, 0, 0x10001, 32, 0}, 1},
      {"a buffer nothing backs", 0x46, {0x1000, 0, 4096, 32, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mbox_rsp r{};
    ASSERT_EQ(send(c.cmd, c.args, &r), 0);
    EXPECT_EQ(r.cmd, c.cmd | 0x80000000u);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.argc, 0u);
  }
  // A count above 13 in the command itself.
  uint32_t in[16] = {0x46, 14}, out[3] = {};
  ASSERT_EQ(mbox_send_raw_cmd(&dev_, in, 16, out, 3), 0);
  EXPECT_EQ(out[1], 1u);
}

TEST_F(ZelDelivery, PortsThatAreMissingOrRefuse) {
  sim_->set_value("mbox.port_wait_ms", "0");
  DmaPage buf;
  buf.prepare();
  mbox_rsp r{};
  // No app serves the port.
  sim_->set_value("mbox.port.0x46", "com.ostrell.zel.nobody");
  ASSERT_EQ(send(0x46, {buf.lo(), buf.hi(), 4096, 32, 0}, &r), 0);
  EXPECT_EQ(r.status, 128u);
  // kennary refuses any identity but the bridge's: the channel closes.
  sim_->set_value("mbox.port.0x46", "com.ostrell.zel.kdn");
  std::string bridge = sim_->value("mbox.uuid.0x46");
  sim_->set_value("mbox.uuid.0x46", "6b646e2d-6272-6964-6765-0000000000ff");
  ASSERT_EQ(send(0x46, {buf.lo(), buf.hi(), 4096, 32, 0}, &r), 0);
  EXPECT_EQ(r.status, 128u);
  sim_->set_value("mbox.uuid.0x46", bridge);
  ASSERT_EQ(send(0x46, {buf.lo(), buf.hi(), 4096, 32, 0}, &r), 0);
  EXPECT_EQ(r.status, 0u);
  buf.finish();
  sim_->set_value("mbox.port_wait_ms", "2000");
}

TEST_F(ZelDelivery, FaultSwitchesShapeTheReply) {
  DmaPage req, rsp;
  req.prepare();
  rsp.prepare();
  std::vector<uint32_t> call = {0, 19, req.lo(), req.hi(), 0, rsp.lo(), rsp.hi(), 16};
  mbox_rsp r{};

  sim_->set_fault("zel_delivery.no_rewrite", "1");
  ASSERT_EQ(send(0x41, call, &r), 0);
  EXPECT_EQ(r.cmd, 0x41u);
  sim_->clear_fault("zel_delivery.no_rewrite");

  sim_->set_fault("zel_delivery.status", "131");
  ASSERT_EQ(send(0x41, call, &r), 0);
  EXPECT_EQ(r.status, 131u);
  sim_->clear_fault("zel_delivery.status");

  sim_->set_fault("zel_delivery.oversize", "1");
  ASSERT_EQ(send(0x41, call, &r), 0);
  EXPECT_EQ(r.values[0], 17u);  // one more than the reply capacity
  sim_->clear_fault("zel_delivery.oversize");

  // A value count of 14 is a malformed reply, not an abort.
  sim_->set_fault("zel_delivery.valc", "14");
  testing::internal::CaptureStderr();
  EXPECT_EQ(send(0x41, call, &r), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Bad response argc = 14"), std::string::npos);
  EXPECT_EQ(r.argc, 14u);
  sim_->clear_fault("zel_delivery.valc");
  rsp.finish();
  req.finish();
}

TEST_F(ZelDelivery, OversizedLengthsInABufferReply) {
  DmaPage buf;
  buf.prepare();
  sim_->set_fault("zel_delivery.oversize", "1");
  mbox_rsp r{};
  ASSERT_EQ(send(0x46, {buf.lo(), buf.hi(), 4096, 32, 0}, &r), 0);
  EXPECT_EQ(r.values[0], 4097u);
  buf.finish();
}

TEST_F(ZelDelivery, AnUnansweredCommandHoldsTheMailbox) {
  sim_->set_fault("zel_delivery.no_answer", "1");
  auto before = sim_->stats()["guest_errors"].get<uint64_t>();
  mmio_write32(dev_.base + 0x80 / 4, 0x99);
  mmio_write32(dev_.base + 0x84 / 4, 0);
  mmio_write32(dev_.base + 0x40 / 4, 1);
  EXPECT_EQ(reg(0x2c) & 1, 0u);
  // A second doorbell meanwhile is a guest error.
  mmio_write32(dev_.base + 0x40 / 4, 1);
  EXPECT_EQ(reg(0x2c) & 1, 0u);
  EXPECT_EQ(sim_->stats()["guest_errors"].get<uint64_t>(), before + 1);
  EXPECT_NE(sim_->device_state("zel_mbox").find("busy=1"), std::string::npos);
}

}  // namespace
