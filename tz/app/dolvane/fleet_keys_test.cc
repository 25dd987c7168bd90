// The fleet-key providers over dolvane's windows of the default profile:
// the ROM_HEAP key (which opens the stored keys of slots 5 and 8), the fuse
// key with its two OR-ed copies, and mapping failures.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dolvane_deploy.h"
#include "fleet_keys.h"
#include "hwkey_keys.h"
#include "socsim/client.h"

using socsim::Cpu;
using socsim::client::Sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Turns pairs of hex digits into bytes, "0aff" into {0x0a, 0xff}. A last unpaired digit is
// dropped, and a pair that does not start with a number makes stoul throw.
Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
  return out;
}

// A file that cannot be opened gives the parser empty input, which throws, so a wrong PROFILE_DIR
// fails the test instead of comparing against nothing.
nlohmann::json fragment(const char* name) {
  std::ifstream in(std::string(PROFILE_DIR) + "/" + name);
  return nlohmann::json::parse(in);
}

// Contents of a profile memory at an offset ("hex" from 0, "hex_at" placed).
Bytes memory_at(const char* name, size_t off, size_t len) {
  // Bytes the profile does not mention stay zero. "hex" is laid down first, so "hex_at" pieces
  // overwrite it where the two overlap.
  Bytes mem(4096);
  // Kept in a named variable because the loop holds references into it.
  const nlohmann::json hw = fragment("dolvane-hw.json");
  for (auto& m : hw["memories"]) {
    if (m["name"] != name) continue;
    if (m.contains("hex")) {
      Bytes b = hex(m["hex"]);
      std::copy(b.begin(), b.end(), mem.begin());
    }
    if (m.contains("hex_at"))
      for (auto& [at, h] : m["hex_at"].items()) {
        Bytes b = hex(h.get<std::string>());
        // Base 0 lets the profile write the offset as "0xa60" or as "2656".
        std::copy(b.begin(), b.end(), mem.begin() + std::stoul(at, nullptr, 0));
      }
  }
  return Bytes(mem.begin() + off, mem.begin() + off + len);
}

class FleetKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // Apps are not started, so dolvane itself is not running; the test process attaches under its
    // UUID instead and calls the providers directly.
    sim_ = Sim::start({.profile_json = "{}", .include_default = true, .autostart = false});
    socsim::Uuid id{};
    ASSERT_TRUE(socsim::parse_uuid(sim_->value("main.uuid.dolvane"), &id));
    app_ = sim_->attach(Cpu::kMain, id, "dolvane", "fleet-keys");
    app_->use();
  }
  // Members are destroyed in reverse order, so the client goes before the simulator it is attached
  // to.
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> app_;
  // The providers only check that the slot is not null, so the choice of entry does not affect the
  // results.
  const hwkey_keyslot* slot_ = &hwkey_key_slot_table[4];
};

TEST_F(FleetKeys, RomHeapKeyOpensTheStoredKeys) {
  uint8_t buf[64] = {};
  size_t klen = 0;
  ASSERT_EQ(get_swk_key(buf, sizeof buf, &klen, slot_), 0u);
  ASSERT_EQ(klen, 32u);
  const Bytes swk(buf, buf + 32);
  EXPECT_EQ(swk, memory_at("rom_heap", FLEET_ROM_HEAP_SWK_OFFSET, 32));
  // The deployment's stored keys decrypt under it to the profile's keys.
  const uint8_t blobs[2][DOLVANE_STORED_KEY_LEN] = {DOLVANE_STORED_KEY_1, DOLVANE_STORED_KEY_2};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Bytes(blobs[i], blobs[i] + 48),
              hex(sim_->value("dolvane.stored_key_" + std::to_string(i + 1))));
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Each blob is a 16-byte IV followed by 32 bytes of ciphertext.
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, swk.data(), blobs[i]);
    // With padding on, EVP would hold back the last block for the final call and n would be 16
    // instead of 32.
    EVP_CIPHER_CTX_set_padding(c, 0);
    uint8_t out[32];
    int n = 0;
    EXPECT_EQ(EVP_DecryptUpdate(c, out, &n, blobs[i] + 16, 32), 1);
    EXPECT_EQ(n, 32);
    EVP_CIPHER_CTX_free(c);
  }
}

TEST_F(FleetKeys, FuseKeyOrsItsTwoCopies) {
  uint8_t buf[64];
  // The fill makes stray writes visible, and the buffer is larger than the 52-byte descriptor so
  // that one just past it can be seen.
  memset(buf, 0xee, sizeof buf);
  size_t klen = 0;
  ASSERT_EQ(get_bk_key(buf, sizeof buf, &klen, slot_), 0u);
  ASSERT_EQ(klen, 52u);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 0));  // key type 0: fuse words
  EXPECT_EQ(Bytes(buf + 4, buf + 36), memory_at("fuse_sw_custom_config_1", 0, 32));
  // The OR-ed words start at byte 36 of the descriptor: 4 bytes of type, then 32 from the first
  // region.
  Bytes a = memory_at("fuse_kavren_spare", 0x10, 16), b = memory_at("fuse_kavren_spare", 0x50, 16);
  for (int i = 0; i < 16; i++) EXPECT_EQ(buf[36 + i], a[i] | b[i]) << i;
  EXPECT_EQ(buf[52], 0xee);  // nothing past the descriptor
}

TEST_F(FleetKeys, MappingFailuresWriteNothing) {
  struct Case {
    const char* fault;
    uint32_t (*provider)(uint8_t*, size_t, size_t*, const hwkey_keyslot*);
  } cases[] = {{"21", get_swk_key}, {"20", get_bk_key}, {"23", get_bk_key}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The fault name ends in the name under which SetUp attached this process.
    sim_->set_fault("kernel.mmap_fail.fleet-keys", c.fault);
    uint8_t buf[64];
    memset(buf, 0xee, sizeof buf);
    size_t klen = 99;
    EXPECT_EQ(c.provider(buf, sizeof buf, &klen, slot_), 1u);
    EXPECT_EQ(klen, 99u);
    EXPECT_EQ(Bytes(buf, buf + 64), Bytes(64, 0xee));
    sim_->clear_fault("kernel.mmap_fail.fleet-keys");
  }
}

}  // namespace
