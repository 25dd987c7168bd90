// The main processor's instance of the engine model through the bus: the
// checks that catch a driver's mistakes (guest errors, no completion), the
// key-manager MAC over exactly AES_TEXT_LEN bytes, and the red key as a level
// that wins at the 256-bit pattern until it is destroyed.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "socsim/client.h"
#include "zel/app/dolvane/test_kdn_oracle.h"

using socsim::Cpu;
using socsim::client::Sim;

namespace {

using dolvane_test::Bytes;

// The tests drive the engine through its registers alone. SetUp starts a simulator from the
// profile, attaches as a client on the main processor and maps the device window. Each test then
// places buffers in DMA memory, describes them in a descriptor table, hands that table to run and
// judges the result by status bits and the simulator's running count of guest errors. Expected
// tags and ciphertexts are computed separately with OpenSSL, so the model is not checked against
// itself.
const char kProfile[] = R"({
  "values": {"sss.root_secret": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
  "devices": [{"name": "sss_main", "model": "sss", "cpu": "main", "size": "0x10000"},
              {"name": "sss", "model": "sss", "cpu": "zel", "size": "0x7000"}],
  "memories": [{"name": "sss_rk_src", "size": 4096}],
  "apps": [{"name": "drv", "binary": "none", "cpu": "main", "autostart": false,
            "uuid": "6d61696e-7373-7300-0000-000000000001",
            "windows": [{"id": 24, "device": "sss_main"}]}]
})";

constexpr uint32_t FEEDER_DESC_ADDR_HI = 0x030, FEEDER_DESC_ADDR_LO = 0x034,
                   FEEDER_DESC_LEN = 0x038, FEEDER_DESC_CFG = 0x03c, INT_STAT = 0x18c,
                   AES_CTRL = 0x400, AES_STATUS = 0x404, AES_TEXT_LEN = 0x408,
                   AES_DATA_IN = 0x410, AES_TAG_OUT = 0x420, AES_KEY = 0x480,
                   AES_AAD_LEN = 0x4a0, KM_CMD = 0x2000, KM_STATUS = 0x2004,
                   KM_KEY_DATA = 0x2080, KM_KEY_CFG = 0x2200, KM_CTRL = 0x2800;

class SssMainModel : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = Sim::start({.profile_json = kProfile, .autostart = false, .clock_scale = 0});
    client_ = sim_->attach(Cpu::kMain, socsim::client::make_uuid(0x61), "drv");
    client_->use();
    void* base = nullptr;
    // The id 24 and the size 0x10000 must match the window and the sss_main device in kProfile. A
    // fatal failure here keeps the test body from running with base_ still 0.
    ASSERT_EQ(keslin_mmap(&base, 0x10000,
                          KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                              KESLIN_MMAP_FLAG_PROT_WRITE,
                          24),
              0);
    base_ = (uintptr_t)base;
  }
  uint32_t rd(uint32_t off) { return mmio_read32((volatile uint32_t*)(base_ + off)); }
  void wr(uint32_t off, uint32_t v) { mmio_write32((volatile uint32_t*)(base_ + off), v); }
  int guest_errors() { return sim_->stats()["guest_errors"].get<int>(); }
  // A table of records {input, output} at a physical address; returns it.
  uint64_t table(const std::vector<std::pair<uint64_t, uint32_t>>& in,
                 const std::vector<std::pair<uint64_t, uint32_t>>& out, size_t records) {
    // The table lives in a member so that it outlasts this call while the engine reads it. Each
    // call overwrites the previous table, so only the latest one is usable.
    tbl_.assign(4096, 0);
    auto put = [&](size_t at, uint64_t a, uint32_t n) {
      uint32_t w[4] = {0x40, (uint32_t)(a >> 32), (uint32_t)a, n};
      memcpy(&tbl_[at], w, 16);
    };
    // Record i holds its input descriptor at 32 * i and its output descriptor at 32 * i + 16, so
    // record 2 uses bytes 64 and 80. A zero length leaves the slot all zero, which is how the gap
    // case ends a chain early.
    for (size_t i = 0; i < in.size(); i++)
      if (in[i].second) put(32 * i, in[i].first, in[i].second);
    for (size_t i = 0; i < out.size(); i++)
      if (out[i].second) put(32 * i + 16, out[i].first, out[i].second);
    keslin_dma_pmem r{};
    EXPECT_EQ(keslin_prepare_dma(tbl_.data(), 32 * records, KESLIN_DMA_FLAG_TO_DEVICE, &r, 1), 1);
    return r.paddr;
  }
  // len is the table's size in bytes, 32 for each record. It is written last, when the
  // configuration and both address halves are in place; callers look for the result straight
  // afterwards.
  void run(uint64_t t, uint32_t len) {
    wr(FEEDER_DESC_CFG, 0x40);
    wr(FEEDER_DESC_ADDR_LO, (uint32_t)t);
    wr(FEEDER_DESC_ADDR_HI, (uint32_t)(t >> 32));
    wr(FEEDER_DESC_LEN, len);
  }
  uint64_t dma(Bytes* b, uint32_t flags) {
    keslin_dma_pmem r{};
    EXPECT_EQ(keslin_prepare_dma(b->data(), b->size(), flags, &r, 1), 1);
    return r.paddr;
  }

  std::unique_ptr<Sim> sim_;
  // Declared after sim_, so it is destroyed first, while the simulator still exists.
  std::unique_ptr<socsim::client::Client> client_;
  uintptr_t base_ = 0;
  Bytes tbl_;
};

TEST_F(SssMainModel, FeederRefusesBrokenTablesWithoutCompleting) {
  Bytes in(64, 0x11), out(64);
  uint64_t pin = dma(&in, KESLIN_DMA_FLAG_TO_DEVICE), pout = dma(&out, KESLIN_DMA_FLAG_BIDIRECTIONAL);
  wr(AES_CTRL, 0xf88 | 0x2);
  struct Case {
    const char* what;
    // The cases are closures because table() reuses tbl_: building every table up front would
    // leave only the last one in memory.
    std::function<void()> go;
  } cases[] = {
      // A descriptor after the end of the input chain.
      {"gap", [&] { run(table({{pin, 32}, {0, 0}, {pin + 32, 32}}, {{pout, 64}}, 3), 96); }},
      // Output chain shorter than the output.
      {"short output", [&] { run(table({{pin, 64}}, {{pout, 48}}, 1), 32); }},
      // Not whole blocks.
      {"partial block", [&] { run(table({{pin, 40}}, {{pout, 64}}, 1), 32); }},
      // The table length is not whole records.
      {"table length", [&] { run(table({{pin, 64}}, {{pout, 64}}, 1), 16); }},
      // GCM: the input is not AES_AAD_LEN + AES_TEXT_LEN.
      {"gcm lengths", [&] {
         // 8 + 64 asks for 72 bytes while the chain carries 64. This case also changes AES_CTRL,
         // so the mode is set again after the loop.
         wr(AES_CTRL, 0xfa8 | 0x4004);
         wr(AES_AAD_LEN, 8);
         wr(AES_TEXT_LEN, 64);
         run(table({{pin, 64}}, {{pout, 64}}, 1), 32);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    int before = guest_errors();
    c.go();
    // None of the three completion bits may be set, and the count must rise by exactly one, so a
    // refusal is neither silent nor reported twice.
    EXPECT_EQ(rd(INT_STAT) & 0x01000041, 0u);
    EXPECT_EQ(guest_errors(), before + 1);
  }
  // A table on the hash route is refused too; a clean one completes.
  wr(AES_CTRL, 0xf88 | 0x2);
  wr(0x014, 0xc);
  int before = guest_errors();
  run(table({{pin, 64}}, {{pout, 64}}, 1), 32);
  EXPECT_EQ(guest_errors(), before + 1);
  // Only this register differs between the refused run and the one that completes, which ties the
  // refusal to the route and not to the table.
  wr(0x014, 0);
  run(table({{pin, 64}}, {{pout, 64}}, 1), 32);
  EXPECT_EQ(rd(INT_STAT) & 0x01000041, 0x01000041u);
}

TEST_F(SssMainModel, KeyManagerMacCoversExactlyTheTextLength) {
  // Without a key-manager key the MAC is a guest error.
  int before = guest_errors();
  wr(AES_CTRL, 0x4ea0);
  wr(AES_TEXT_LEN, 20);
  // The check after these writes asks only for some increase, as the number of errors that four
  // data words raise is not pinned down.
  for (int w = 0; w < 4; w++) wr(AES_DATA_IN + 4 * w, 0);
  EXPECT_GT(guest_errors(), before);

  Bytes user(32);
  for (int i = 0; i < 32; i++) user[i] = (uint8_t)(0xc0 + i);
  wr(KM_CTRL, 1);
  wr(KM_KEY_CFG, 0x40);
  // The 32 key bytes go into words 8 to 15 of the key data, offsets 0x20a0 to 0x20bc, in host byte
  // order.
  for (int i = 0; i < 8; i++) {
    uint32_t v;
    memcpy(&v, &user[4 * i], 4);
    wr(KM_KEY_DATA + 4 * (8 + i), v);
  }
  wr(KM_CMD, 0x1410);
  EXPECT_EQ(rd(KM_STATUS) & 0x21, 0x21u);
  wr(KM_STATUS, 1);
  wr(AES_CTRL, 0x4ea0);
  wr(AES_TEXT_LEN, 20);
  Bytes msg(32);
  for (int i = 0; i < 32; i++) msg[i] = (uint8_t)(i * 9);
  // Data enters in 16-byte chunks, so 20 bytes of text need two, and the last 12 bytes of the
  // second are filler. They are nonzero, so including them in the MAC would change the tag.
  for (int chunk = 0; chunk < 2; chunk++) {
    EXPECT_TRUE(rd(AES_STATUS) & 2);
    for (int w = 0; w < 4; w++) {
      uint32_t v;
      memcpy(&v, &msg[16 * chunk + 4 * w], 4);
      wr(AES_DATA_IN + 4 * w, v);
    }
  }
  ASSERT_TRUE(rd(AES_STATUS) & 8);
  Bytes tag(16);
  for (int w = 0; w < 4; w++) {
    uint32_t v = rd(AES_TAG_OUT + 4 * w);
    memcpy(&tag[4 * w], &v, 4);
  }
  const char label[] = "user key";
  // sizeof counts the terminating zero, so the HMAC input is 9 label bytes plus 32 key bytes, 41
  // in all. Dropping the zero would give another MAC key.
  Bytes hm(label, label + sizeof label);
  hm.insert(hm.end(), user.begin(), user.end());
  Bytes mac_key(32);
  unsigned n = 0;
  Bytes root(32);
  // Rebuilds sss.root_secret from kProfile: 0x00, 0x11 up to 0xff, twice over. The two must change
  // together.
  for (int i = 0; i < 32; i++) root[i] = (uint8_t)((i % 16) * 0x11);
  HMAC(EVP_sha256(), root.data(), 32, hm.data(), hm.size(), mac_key.data(), &n);
  // The bytes of the last chunk past the text length are not MACed.
  EXPECT_EQ(tag, dolvane_test::cmac(mac_key, Bytes(msg.begin(), msg.begin() + 20)));
}

TEST_F(SssMainModel, TheRedKeyIsALevelThatWinsAtThe256BitPatternUntilDestroyed) {
  // A plain key in AES_KEY, then a black key of another key loaded.
  Bytes plain(32, 0x5a), other(32, 0xa5);
  // All four bytes of each word are equal, so byte order cannot affect this key.
  for (int i = 0; i < 8; i++) wr(AES_KEY + 4 * i, 0x5a5a5a5a);
  Bytes black = socsim::client::sss_black_key(*sim_, "sss_main", other);
  ASSERT_EQ(black.size(), 48u);
  wr(KM_CTRL, 1);
  wr(KM_KEY_CFG, 0x48);
  wr(0x2140, 60);
  wr(KM_CMD, 0x1810);
  EXPECT_EQ(rd(KM_STATUS) & 0x601, 1u);
  wr(KM_STATUS, 1);
  // Black key words are packed big-endian, bytes 01 02 03 04 giving 0x01020304, unlike the
  // host-order copy used for the user key. The 48 bytes checked above fill exactly these 12 words.
  for (int i = 0; i < 12; i++)
    wr(KM_KEY_DATA + 4 * i, (uint32_t)black[4 * i] << 24 | black[4 * i + 1] << 16 |
                                black[4 * i + 2] << 8 | black[4 * i + 3]);
  wr(KM_CMD, 0x2c10);
  EXPECT_EQ(rd(KM_STATUS) & 9, 1u);
  wr(KM_STATUS, 1);
  wr(KM_CMD, 0x0410);
  for (int i = 0; i < 3; i++) EXPECT_EQ(rd(KM_STATUS) & 0x20, 0x20u);  // a level, not an event
  wr(KM_STATUS, 0x21);
  EXPECT_EQ(rd(KM_STATUS) & 0x20, 0x20u);

  auto ecb = [&](uint32_t ctrl) {
    Bytes in(16, 0), out(16);
    uint64_t pin = dma(&in, KESLIN_DMA_FLAG_TO_DEVICE), pout = dma(&out, KESLIN_DMA_FLAG_BIDIRECTIONAL);
    wr(AES_CTRL, ctrl);
    run(table({{pin, 16}}, {{pout, 16}}, 1), 32);
    wr(INT_STAT, 0x01008041);
    // Both transfers are finished before out is read and before the local buffers go away.
    keslin_finish_dma(in.data(), 16, KESLIN_DMA_FLAG_TO_DEVICE);
    keslin_finish_dma(out.data(), 16, KESLIN_DMA_FLAG_BIDIRECTIONAL);
    return out;
  };
  auto ossl_ecb = [](const Bytes& key) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    // EVP_EncryptUpdate may need room for an extra block. One full block in gives 16 bytes out,
    // and without a final call no padding block follows.
    Bytes in(16, 0), out(32);
    int l = 0;
    EVP_EncryptUpdate(c, out.data(), &l, in.data(), 16);
    EVP_CIPHER_CTX_free(c);
    out.resize(16);
    return out;
  };
  EXPECT_EQ(ecb(0xfa8), ossl_ecb(other));  // the key manager's key
  // AES_KEY is not rewritten after this, so the plain key must have survived underneath the red
  // one.
  wr(KM_CMD, 0x1000);
  EXPECT_EQ(rd(KM_STATUS) & 0x20, 0u);
  EXPECT_EQ(ecb(0xfa8), ossl_ecb(plain));  // destroyed: AES_KEY again

  // Black keys belong to the main processor's instance.
  EXPECT_THROW(socsim::client::sss_black_key(*sim_, "sss", other), std::runtime_error);
}

}  // namespace
