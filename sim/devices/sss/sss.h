#pragma once

// Model of the coprocessor's SSS crypto engine window: the DMA feeder with
// its interrupt registers, the hash engine, the AES engine, the TRNG and its
// DRBG, and the key manager. The public-key accelerator (0x4000-0x6fff) is a
// sub-block that registers itself with register_sss_pka().
//
// Fault switches (set from tests through the control socket):
//   sss.stuck0.<REG>   bits of register REG that always read as 0
//   sss.stuck1.<REG>   bits of register REG that always read as 1
//                      (REG: HASH_STATUS, AES_STATUS, KM_STATUS,
//                      DMA_INTR_PENDING, TRNG_STATUS, PRNG_STATUS)
//   sss.trng.fail      the next N reads of TRNG_TEST_STAT fail (-1: always)
//   sss.prng.reseed    the next N generate commands ask for a reseed
//   sss.prng.kat_fail, sss.prng.inst_fail, sss.prng.reseed_fail   (0/1)
//   sss.km.hash_load_fail   loads into the hash engine leave no key
//   sss.km.done2       loads into the AES engine finish with KM_STATUS bit 8
//   sss.dma.delay_ns   time a DMA transfer takes (default 50 us + 1 ns/byte)
// Profile value sss.root_secret: the per-device root secret (hex); without
// it a secret is generated once and kept in the state directory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "socsim/device.h"

namespace socsim::sss {

class SssDevice;

// A sub-block of the window that owns a range of offsets.
class SssSubBlock {
 public:
  virtual ~SssSubBlock() = default;
  virtual bool read(uint32_t offset, uint32_t* value) = 0;
  virtual bool write(uint32_t offset, uint32_t value) = 0;
  virtual void reset() {}
  virtual std::string state() const { return {}; }
};
using SssSubBlockFactory = std::function<std::unique_ptr<SssSubBlock>(SssDevice&)>;
// Registers the public-key accelerator (offsets 0x4000-0x6fff).
bool register_sss_pka(SssSubBlockFactory factory);

// Counts reads or commands against a fault switch "next N times".
class FaultCounter {
 public:
  explicit FaultCounter(std::string name) : name_(std::move(name)) {}
  // True when this event should fail.
  bool fire(const Platform& p);

 private:
  std::string name_;
  std::string seen_;
  int64_t used_ = 0;
};

class HashEngine;
class AesEngine;
class RngEngine;
class KeyManager;

class SssDevice : public Device {
 public:
  SssDevice(Platform& p, const DeviceConfig& c);
  ~SssDevice() override;

  void update() override;
  void on_reset() override;
  bool read_other(uint32_t offset, uint32_t* value) override;
  bool write_other(uint32_t offset, uint32_t value) override;
  std::string state() const override;

  // For the engines and sub-blocks.
  uint32_t reg(uint32_t offset) const { return get(offset); }
  void set_reg(uint32_t offset, uint32_t v) { set(offset, v); }
  void or_reg(uint32_t offset, uint32_t bits) { set_bits(offset, bits); }
  void error(const std::string& what, uint32_t offset) { guest_error(what, offset); }
  // Read hook that applies the stuck-bit faults of `name`.
  std::function<uint32_t(uint32_t, uint32_t)> faulty(const char* name,
                                                     std::function<uint32_t(uint32_t)> derive);
  // Raises the PKA interrupt (SSS pending bit 0).
  void pka_done();
  // DMA completion: sets DMA_INTR_PENDING bits after the transfer time.
  void dma_finish_later(uint32_t bytes, std::function<void()> fn);

  HashEngine& hash() { return *hash_; }
  AesEngine& aes() { return *aes_; }
  KeyManager& km() { return *km_; }

 private:
  uint32_t effective_pending();
  void start_hash_dma(uint32_t len);
  void start_ddma(uint32_t table_len);
  // A transfer outside backed physical memory: a guest error, and the DMA
  // error bit the driver sees in DMA_INTR_PENDING (the interrupt with it).
  void bus_error(const std::string& what, uint32_t offset);

  std::unique_ptr<HashEngine> hash_;
  std::unique_ptr<AesEngine> aes_;
  std::unique_ptr<RngEngine> rng_;
  std::unique_ptr<KeyManager> km_;
  std::unique_ptr<SssSubBlock> pka_;
  uint32_t sss_pending_ = 0;
  std::vector<Platform::TimerId> timers_;
};

// --- Engines (one file each) -------------------------------------------------

class HashEngine {
 public:
  explicit HashEngine(SssDevice& d) : d_(d) {}
  std::vector<Reg> regs();
  void reset();
  // DMA delivers the whole message of a DMA-sourced operation.
  bool dma_expected(uint32_t len) const;
  void dma_data(const std::vector<uint8_t>& data);
  // A faulted transfer ends the DMA-sourced operation without a digest.
  void dma_failed();
  void load_km_key(const std::vector<uint8_t>& key);
  void clear_key();
  bool km_key_loaded() const { return km_key_; }
  std::string state() const;

 private:
  void ctrl(uint32_t v);
  void fifo(uint32_t offset, uint32_t v);
  void finish();
  uint32_t derived(uint32_t stored) const;

  SssDevice& d_;
  bool active_ = false;
  uint32_t mode_ = 0;
  uint32_t src_ = 0;
  uint32_t len_ = 0;
  std::vector<uint8_t> msg_;
  uint8_t key_[128] = {};
  bool km_key_ = false;
  uint64_t ops_ = 0;
};

class AesEngine {
 public:
  explicit AesEngine(SssDevice& d);
  ~AesEngine();
  std::vector<Reg> regs();
  void reset();
  void load_km_key(const std::vector<uint8_t>& key);
  void release_km_key();
  bool km_key_loaded() const { return km_loaded_; }
  std::string state() const;

 private:
  struct Gcm;
  void ctrl(uint32_t v);
  void block_in();
  void start();
  void status_written(uint32_t value, uint32_t old);
  void finish_gcm();
  void set_out(const uint8_t* bytes, size_t n);
  uint32_t derived(uint32_t stored) const;

  SssDevice& d_;
  uint32_t mode_ = 0;
  bool active_ = false;
  bool out_pending_ = false;
  bool tag_pending_ = false;
  uint32_t text_len_ = 0, aad_len_ = 0;
  uint32_t aad_done_ = 0, text_done_ = 0;
  bool zero_block_ = false;
  std::vector<uint8_t> cmac_msg_;
  std::unique_ptr<Gcm> gcm_;
  uint8_t raw_key_[32] = {};
  uint8_t km_key_[32] = {};
  bool km_loaded_ = false;
  bool use_km_ = false;
  uint64_t ops_ = 0;
};

class RngEngine {
 public:
  explicit RngEngine(SssDevice& d)
      : d_(d), trng_fail_("sss.trng.fail"), reseed_("sss.prng.reseed") {}
  std::vector<Reg> regs();
  void reset() { instantiated_ = false; }
  std::string state() const;

 private:
  void cmd(uint32_t v);

  SssDevice& d_;
  FaultCounter trng_fail_;
  FaultCounter reseed_;
  bool instantiated_ = false;
  uint64_t blocks_ = 0;
};

class KeyManager {
 public:
  explicit KeyManager(SssDevice& d) : d_(d) {}
  std::vector<Reg> regs();
  void reset();
  std::string state() const;

 private:
  void cmd(uint32_t v);
  bool derive(const char* label, size_t out_len, std::vector<uint8_t>* out);
  const std::vector<uint8_t>& root_secret();

  SssDevice& d_;
  std::vector<uint8_t> root_;
  std::vector<uint8_t> hash_key_, aes_key_;
  uint64_t derivations_ = 0;
};

// Hex helpers shared by the engines.
std::vector<uint8_t> from_hex(const std::string& s);
std::string to_hex(const uint8_t* p, size_t n);
uint32_t le32(const uint8_t* p);
void put_le32(uint8_t* p, uint32_t v);

}  // namespace socsim::sss
