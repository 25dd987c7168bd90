#pragma once

// Model of the SSS crypto engine window: the DMA feeder with its interrupt
// registers, the hash engine, the AES engine, the TRNG and its DRBG, and the
// key manager. The public-key accelerator (0x4000-0x6fff) is a sub-block
// that registers itself with register_sss_pka().
//
// One model serves both processors; an instance's "cpu" picks the register
// use of that side's driver:
// - the coprocessor (e.g. instance "sss", 0x7000 bytes): hash DMA and the
//   hash descriptor table, AES-256-CMAC and AES-256-GCM fed through
//   AES_DATA_IN, keys derived for the hash and AES engines; completion after
//   the transfer time on the virtual clock.
// - the main processor (instance "sss_main", 64 KiB, window 24 of dolvane):
//   the AES feeder (0x030-0x03c, a table of 32-byte records {input
//   descriptor, output descriptor}, each {0x40, address high, address low,
//   length}; the two halves are independent chains ending at the first
//   all-zero half), CBC and ECB over the whole input chain, GCM with the
//   first AES_AAD_LEN bytes of the input chain as AAD and AES_TEXT_LEN bytes
//   of text, keys right-aligned in AES_KEY (0xf88: words 4..7, 0xf98: 2..7,
//   0xfa8: 0..7); at pattern 0xfa8 the key manager's key is used while
//   KM_STATUS bit 5 is set. AES_CTRL 0x4ea0 is AES-256-CMAC, keyed by the
//   key manager, over exactly AES_TEXT_LEN bytes fed through AES_DATA_IN.
//   The key manager loads the user key, derives the root key, imports black
//   keys and loads the unwrapped (red) key into the AES engine. Engines
//   finish at the command (a driver that polls by count sees the result at
//   its first read); FEEDER_INT_STAT (DMA_INTR_PENDING), AES_STATUS and
//   KM_STATUS are read in place (kRegPolled). The RSA sizes 1024, 2048,
//   3072 and 4096 bits (PKA_SFR0 0x307, 0x30f, 0x50f, 0x70f) use 576-byte
//   slots.
//
// Keys of the main processor's key manager, for test oracles. HMAC is
// HMAC-SHA-256 and "x" || 0 a label with its terminating zero byte:
// - user key: command 0x1410 takes the 32 bytes of KM_KEY_DATA words 8..15
//   (little-endian words) and loads the MAC key
//     HMAC(root secret, "user key" || 0 || user key)
//   into the AES engine: the same user key gives another MAC key on a device
//   with another root secret.
// - root key: command 0x1810 (KM_KEY_CFG bits 3 and 6 set, bit 5 clear,
//   KM_DERIVE_LEN 60) derives
//     root key = HMAC(root secret, "root key" || 0 || the 60 bytes of
//                KM_DERIVE_IN, little-endian words)
//   The main driver puts the words at offsets 4 and 8 of its window 25 (the
//   memory the instance's "rk_source" names, default "sss_rk_src") into
//   words 0 and 1 and zeros into the others.
// - black key (48 bytes, KM_KEY_DATA words 0..11 as big-endian words, so
//   byte i of the key is byte i of the black key):
//     mac key = HMAC(root key, "black key mac" || 0)
//     enc key = HMAC(root key, "black key enc" || 0)
//     tag = the first 16 bytes of HMAC(mac key, key)
//     black key = tag || (key XOR HMAC(enc key, tag))
//   Import (0x2c10) recomputes the tag of the unwrapped key and refuses a
//   black key whose tag differs (KM_STATUS bit 3). make_black_key() below,
//   the test library's socsim::client::sss_black_key() and `socctl sss
//   wrap` make one for a chosen key.
//
// Fault switches (set from tests through the control socket), prefixed with
// the instance name (INST: "sss", "sss_main"):
//   INST.stuck0.<REG>   bits of register REG that always read as 0
//   INST.stuck1.<REG>   bits of register REG that always read as 1
//                      (REG: HASH_STATUS, AES_STATUS, KM_STATUS,
//                      DMA_INTR_PENDING, TRNG_STATUS, PRNG_STATUS)
//   INST.trng.fail      the next N reads of TRNG_TEST_STAT fail (-1: always)
//   INST.prng.reseed    the next N generate commands ask for a reseed
//   INST.prng.kat_fail, INST.prng.inst_fail, INST.prng.reseed_fail   (0/1)
//   INST.km.hash_load_fail   loads into the hash engine leave no key
//   INST.km.done2       loads into the AES engine finish with KM_STATUS bit 8
//   INST.dma.delay_ns   time a DMA transfer takes (default 50 us + 1 ns/byte;
//                       the coprocessor's instance)
//   Main processor's key manager (each leaves KM_STATUS bit 0 clear unless
//   said otherwise):
//   INST.km.error.derive     root-key derivation sets these bits (0x200, 0x400)
//   INST.km.error.import     black-key import sets bit 3, imports nothing
//   INST.km.error.red_load   1: the red-key load sets bit 1; 2: it finishes
//                            (bit 0) but loads no key (bit 5 stays clear)
//   INST.km.error.user_load  the user-key load finishes but loads no key
//   INST.km.error.destroy    destruction finishes but the key stays (bit 5)
//   INST.feeder.error        the next AES feeder run ends with the bus-error
//                            bit (11) instead of completion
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
  bool control(const std::string& cmd, const std::string& arg, std::string* out) override;

  // The main processor's instance (its driver's register use).
  bool main_cpu() const { return cpu() == Cpu::kMain; }
  // "<instance>.<what>": the name of one of this instance's fault switches.
  std::string fault_name(const std::string& what) const { return name() + "." + what; }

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
  // The main processor's AES feeder: one run of the descriptor table.
  void start_feeder(uint32_t table_len);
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
  // The main processor's feeder run: `in` is the input chain's bytes; fills
  // `out` with the output. False (after a guest error) when the engine is
  // not set up for it.
  bool feeder_run(const std::vector<uint8_t>& in, std::vector<uint8_t>* out);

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
      : d_(d), trng_fail_(d.fault_name("trng.fail")), reseed_(d.fault_name("prng.reseed")) {}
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
  // The black key of `key` for this device (see the top of this file).
  bool wrap(const std::vector<uint8_t>& key, std::vector<uint8_t>* black, std::string* err);

 private:
  void cmd(uint32_t v);
  // The main processor's commands; false for one it does not know.
  bool main_cmd(uint32_t v);
  std::vector<uint8_t> derive_input() const;
  bool derive(const char* label, size_t out_len, std::vector<uint8_t>* out);
  const std::vector<uint8_t>& root_secret();

  SssDevice& d_;
  std::vector<uint8_t> root_;
  std::vector<uint8_t> hash_key_, aes_key_;
  std::vector<uint8_t> root_key_, red_key_;  // main processor
  uint32_t key_data_[16] = {};                // KM_KEY_DATA as written
  uint64_t derivations_ = 0;
  uint64_t imports_ = 0, import_refusals_ = 0;
};

// The main processor's key-manager keys (see the top of this file).
// HMAC-SHA-256(key, label || 0 || data).
std::vector<uint8_t> km_hmac(const std::vector<uint8_t>& key, const char* label,
                             const uint8_t* data, size_t len);
// The root key from the root secret and the 60 bytes of KM_DERIVE_IN.
std::vector<uint8_t> km_root_key(const std::vector<uint8_t>& root_secret,
                                 const uint8_t derive_in[60]);
// The 48-byte black key of a 32-byte key under a root key, and the way back
// (false when the tag does not match).
std::vector<uint8_t> make_black_key(const std::vector<uint8_t>& root_key, const uint8_t key[32]);
bool open_black_key(const std::vector<uint8_t>& root_key, const uint8_t black[48],
                    std::vector<uint8_t>* key);

// Hex helpers shared by the engines.
std::vector<uint8_t> from_hex(const std::string& s);
std::string to_hex(const uint8_t* p, size_t n);
uint32_t le32(const uint8_t* p);
void put_le32(uint8_t* p, uint32_t v);

}  // namespace socsim::sss
