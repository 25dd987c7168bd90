// The main processor's engine driver against the engine model: this test
// process attaches to a simulator as a main-processor client with the
// driver's windows (24, 25, 23) and calls the driver directly. Known answers
// from SP 800-38A and the GCM test cases; OpenSSL as the independent oracle
// of GCM, CMAC, OAEP and the key manager's documented keys; NIST CAVP SigVer
// vectors for PKCS #1 v1.5.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "socsim/client.h"
#include "sss.h"
#include "sss_internal.h"
#include "sss_km_user_key.h"
#include "sss_regs.h"
#include "zel/app/dolvane/test_bytes.h"
#include "sss_test_oracle.h"
#include "sss_test_sigver.h"
#include "zel/app/dolvane/test_ossl.h"

using socsim::Cpu;
using socsim::client::Sim;
using namespace dolvane_test;

namespace {

// Calls the engine driver from the test process against a simulated SoC and compares the results
// with published vectors, with OpenSSL and with tables of expected codes and log lines. The
// fixture gives each test a new simulator and client and resets the driver's globals, which
// outlive the simulator; a test that needs the engine then calls init() first. Faults set by name
// make registers, mappings and DMA preparations fail, and good runs afterwards show that nothing
// was left behind. The descriptor tests also read the driver's global table after a run.
constexpr char kRootSecret[] = "8f11761668250d5ad73cca832449eb33aacf06f2c6daa21f8e622cd7e7dcded0";
// The kernel faults below carry this name as their suffix, so it must match the name given to
// attach().
constexpr char kClient[] = "sss-drv-client";

// The root secret must equal kRootSecret, which the PRF oracle is given. The app entry has no
// binary and does not start by itself: it exists so that this process can attach under its name
// and own windows 24, 25 and 23, the numbers sss_init maps.
const char kProfile[] = R"({
  "values": {"sss.root_secret": "8f11761668250d5ad73cca832449eb33aacf06f2c6daa21f8e622cd7e7dcded0"},
  "devices": [{"name": "sss_main", "model": "sss", "cpu": "main", "size": "0x10000"}],
  "memories": [{"name": "sss_rk_src", "size": 4096, "hex": "0000000011223344a5a6a7a8"},
               {"name": "spare", "size": 4096}],
  "apps": [{"name": "sss-drv", "binary": "none", "cpu": "main", "autostart": false,
            "uuid": "64727674-6d61-696e-0000-000000000001",
            "windows": [{"id": 24, "device": "sss_main"},
                        {"id": 25, "memory": "sss_rk_src"},
                        {"id": 23, "memory": "spare"}]}]
})";

constexpr size_t kPage = 4096;

// Page-aligned memory, so a test decides how many pages (DMA ranges) a
// buffer touches.
struct PageBuf {
  // Rounds up to whole pages and adds one more, so a buffer of the asked size still fits when it
  // starts inside the first page: 3 pages become 4, and 9000 bytes at offset 3996 end at 12996 of
  // 16384.
  explicit PageBuf(size_t bytes) : size((bytes + kPage - 1) / kPage * kPage + kPage) {
    base = (uint8_t*)aligned_alloc(kPage, size);
    memset(base, 0, size);
  }
  ~PageBuf() { free(base); }
  uint8_t* at(size_t off) { return base + off; }
  uint8_t* base;
  size_t size;
};

Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  // i * 7 alone repeats after 256 bytes; adding i >> 8 shifts each following block, so two pages
  // swapped or written twice by a wrong descriptor show up in a comparison.
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 7 + seed + (i >> 8));
  return b;
}

class SssMain : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = Sim::start({.profile_json = kProfile, .autostart = false, .clock_scale = 0});
    client_ = sim_->attach(Cpu::kMain, socsim::client::make_uuid(0x42), "sss-drv", kClient);
    client_->use();
    // The driver runs inside this process and its globals may hold addresses and a handle from an
    // earlier test. Without the reset, sss_init would return at once and the driver would use
    // windows of a simulator that is gone.
    sss_forget_init_for_test();
  }
  void TearDown() override { sss_forget_init_for_test(); }
  // An ASSERT in a helper leaves only the helper: when start-up fails the test is marked failed
  // but carries on.
  void init() { ASSERT_EQ(sss_init(), 0); }
  void fault(const std::string& name, const std::string& v) { sim_->set_fault(name, v); }
  std::string state() { return sim_->device_state("sss_main"); }
  // Wraps the key as the simulator's device would, under the root secret set at the time of the
  // call; a changed secret gives a different black key.
  Bytes black_key(const Bytes& key) { return socsim::client::sss_black_key(*sim_, "sss_main", key); }

  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> client_;
};

// Runs fn with the standard error stream captured; returns its text.
std::string logged(const std::function<void()>& fn) {
  // Google Test allows one capture of the stream at a time, so calls to this helper must not be
  // nested.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

int gcm_enc(Bytes* ct, Bytes* tag, const Bytes& key, uint32_t key_type, const Bytes& iv,
            const Bytes& aad, const Bytes& pt) {
  // Copies, because the engine's DMA works on the buffers themselves and the caller's are const.
  Bytes in = pt, a = aad;
  // Sizes ct to the plaintext and the tag to 16 bytes, so callers can pass empty vectors or reuse
  // ones of another length.
  ct->assign(pt.size(), 0);
  tag->assign(16, 0);
  return crypto_aes_gcm_enc(tag->data(), tag->size(), ct->data(), ct->size(), key.data(),
                            key.size(), key_type, 2, iv.data(), iv.size(),
                            a.empty() ? nullptr : a.data(), a.size(), in.data(), in.size());
}

// --- Start-up -------------------------------------------------------------------------

TEST_F(SssMain, EntryPointsBeforeStartUpRefuseWithoutTouchingTheEngine) {
  // Buffers and lengths are ones the AES calls would accept, so the refusal comes from the
  // start-up check and not from an argument check.
  uint8_t buf[64] = {}, key[32] = {}, iv[16] = {};
  // The windows are not mapped: a register access would fault this process.
  struct Case {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"crypto_aes_cbc_enc", [&] { return crypto_aes_cbc_enc(buf, 16, key, 16, 1, 0, iv, 16, buf, 16); }},
      {"crypto_aes_cbc_dec", [&] { return crypto_aes_cbc_dec(buf, 16, key, 16, 1, 0, iv, 16, buf, 16); }},
      {"crypto_aes_gcm_enc",
       [&] { return crypto_aes_gcm_enc(buf, 16, buf, 16, key, 32, 1, 2, iv, 12, nullptr, 0, buf, 16); }},
      {"crypto_aes_gcm_dec",
       [&] { return crypto_aes_gcm_dec(buf, 16, key, 32, 1, 2, iv, 12, nullptr, 0, buf, 16, buf, 16); }},
      {"crypto_derive_rek_key", [&] { return crypto_derive_rek_key(buf, 16, buf, 4, buf, 4, 0); }},
      {"crypto_rsaes_oaep_enc_sha256",
       [&] { return crypto_rsaes_oaep_enc_sha256(3, buf, 128, buf, 4, buf, 128); }},
      {"crypto_rsassa_pkcs1_v1_5_verify_sha256",
       [&] { return crypto_rsassa_pkcs1_v1_5_verify_sha256(3, buf, 128, buf, 128, buf, 32); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    std::string log = logged([&] { rc = c.call(); });
    EXPECT_EQ(rc, ERR_NOT_READY);
    EXPECT_NE(log.find(std::string(c.name) + ": SSS is not initialized"), std::string::npos) << log;
  }
  // The simulator counts bad accesses by the guest; 0 confirms that the refused calls made none.
  EXPECT_EQ(sim_->stats()["guest_errors"].get<int>(), 0);
}

TEST_F(SssMain, FailedMappingClosesTheMonitorChannelAndALaterStartUpSucceeds) {
  // The order is the one in which sss_init maps the windows, so each round gets one step further:
  // the first fails at 24, the second maps 24 and fails at 25, the third keeps both and fails at
  // 23.
  for (const char* window : {"24", "25", "23"}) {
    SCOPED_TRACE(window);
    fault(std::string("kernel.mmap_fail.") + kClient, window);
    EXPECT_EQ(sss_init(), ERR_BAD_HANDLE);
    EXPECT_EQ(sss_smc_handle, INVALID_IPC_HANDLE);
    EXPECT_FALSE(sss_initialized);
  }
  sim_->clear_fault(std::string("kernel.mmap_fail.") + kClient);
  // Windows 24 and 25 are still mapped from the failed rounds, so this call maps window 23 and
  // opens a new channel in place of the closed one.
  EXPECT_EQ(sss_init(), 0);
  EXPECT_GE(sss_smc_handle, 0);
  EXPECT_EQ(sss_init(), 0);  // idempotent
}

TEST_F(SssMain, MappingFaultCanHitTheNthMappingOfAWindow) {
  // Window 23 is mapped by the start-up and again elsewhere: "23:2" spares
  // the first mapping and fails the second, once.
  fault(std::string("kernel.mmap_fail.") + kClient, "23:2");
  init();
  void* addr = nullptr;
  // The same flags as the driver's own mapping of its windows.
  const uint32_t rw = KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE;
  EXPECT_EQ(keslin_mmap(&addr, 4096, rw, 23), ERR_NO_MEMORY);
  EXPECT_EQ(keslin_mmap(&addr, 4096, rw, 23), 0);
  EXPECT_EQ(sim_->value("x"), "");  // the simulator is still answering
}

// --- CBC ------------------------------------------------------------------------------

// SP 800-38A F.2.1 to F.2.6.
const Bytes kSp800Pt = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
// One IV and one 64-byte plaintext serve the three key sizes; the ciphertexts in the table below
// differ by key alone.
const Bytes kSp800Iv = hex("000102030405060708090a0b0c0d0e0f");
const struct {
  const char* key;
  const char* ct;
} kSp800Cbc[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST_F(SssMain, CbcMatchesSp800_38aForEveryKeySize) {
  init();
  for (const auto& v : kSp800Cbc) {
    SCOPED_TRACE(v.key);
    Bytes key = hex(v.key), iv = kSp800Iv, pt = kSp800Pt, ct(64), back(64);
    // The size code stays 0 for the 24- and 32-byte keys too: the driver ignores it and takes the
    // size from key_len.
    EXPECT_EQ(crypto_aes_cbc_enc(ct.data(), ct.size(), key.data(), key.size(), SSS_KEY_PLAIN, 0,
                                 iv.data(), iv.size(), pt.data(), pt.size()),
              64);
    EXPECT_EQ(ct, hex(v.ct));
    EXPECT_EQ(crypto_aes_cbc_dec(back.data(), back.size(), key.data(), key.size(), SSS_KEY_PLAIN,
                                 0, iv.data(), iv.size(), ct.data(), ct.size()),
              64);
    EXPECT_EQ(back, kSp800Pt);
  }
  EXPECT_EQ(sim_->stats()["guest_errors"].get<int>(), 0);
}

TEST_F(SssMain, CbcRefusesBadArgumentsWithTheirStatusAndLine) {
  init();
  // The key buffer has 48 bytes, enough for the longest key_len in the table, so a row with a
  // wrong length still points at valid memory.
  Bytes buf(64), key(48), iv(16);
  struct Case {
    // Each row breaks one rule and is refused at a different depth. The length 0 row gets
    // furthest: 0 is a multiple of 16, so key and IV are loaded before the DMA step refuses it.
    // The 15-byte row stops before the engine is touched.
    size_t in_len, key_len;
    uint32_t key_type;
    size_t iv_len;
    int rc;
    // The text that tells the rows apart, since several share ERR_INVALID_ARGS. The 47-byte black
    // key has no message of its own, so the row expects the one its caller logs.
    const char* line;
  } cases[] = {
      {0, 16, SSS_KEY_PLAIN, 16, ERR_INVALID_ARGS, "input or output len invalid"},
      {15, 16, SSS_KEY_PLAIN, 16, ERR_INVALID_ARGS, "Only support input with block aligned size"},
      {16, 20, SSS_KEY_PLAIN, 16, ERR_INVALID_ARGS, "Bad key len 20"},
      {16, 16, 2, 16, ERR_INVALID_ARGS, "Bad key type 2"},
      {16, 47, SSS_KEY_KM_BLACK, 16, ERR_INVALID_ARGS, "Fail to config aes mode"},
      {16, 16, SSS_KEY_PLAIN, 12, ERR_BAD_LEN, "Fail to load IV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int rc = 0;
    std::string log = logged([&] {
      rc = crypto_aes_cbc_enc(buf.data(), c.in_len ? 64 : 0, key.data(), c.key_len, c.key_type,
                              0, iv.data(), c.iv_len, buf.data(), c.in_len);
    });
    EXPECT_EQ(rc, c.rc);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  // Nothing is left half-done: a good run follows.
  EXPECT_EQ(crypto_aes_cbc_enc(buf.data(), 16, key.data(), 16, 1, 0, iv.data(), 16, buf.data(), 16), 16);
}

// --- GCM ------------------------------------------------------------------------------

// The GCM test cases 4 (AES-128), 14, 15 and 16 (AES-256).
const struct {
  // Hex strings. Cases 4 and 16 have 60 bytes of text, which GCM takes although it is no multiple
  // of 16; CBC would refuse that length.
  const char *key, *iv, *aad, *pt, *ct, *tag;
} kGcmCases[] = {
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
     "ac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST_F(SssMain, GcmMatchesTheKnownAnswersBothWays) {
  init();
  for (const auto& v : kGcmCases) {
    SCOPED_TRACE(v.tag);
    Bytes key = hex(v.key), iv = hex(v.iv), aad = hex(v.aad), pt = hex(v.pt), ct, tag;
    EXPECT_EQ(gcm_enc(&ct, &tag, key, SSS_KEY_PLAIN, iv, aad, pt), (int)pt.size());
    EXPECT_EQ(ct, hex(v.ct));
    EXPECT_EQ(tag, hex(v.tag));
    // The decryption is fed with the driver's own ciphertext and tag, which were compared with the
    // known answers just before.
    Bytes back(ct.size()), a = aad, t = tag;
    EXPECT_EQ(crypto_aes_gcm_dec(back.data(), back.size(), key.data(), key.size(), SSS_KEY_PLAIN,
                                 2, iv.data(), iv.size(), a.empty() ? nullptr : a.data(),
                                 a.size(), t.data(), t.size(), ct.data(), ct.size()),
              (int)ct.size());
    EXPECT_EQ(back, pt);
  }
}

TEST_F(SssMain, GcmTagLengthsAndAWrongTag) {
  init();
  // Different seeds keep the inputs distinct, so a mix-up of key, IV, AAD and text cannot cancel
  // out.
  Bytes key = pattern(32), iv = pattern(12, 1), aad = pattern(20, 2), pt = pattern(48, 3), tag16;
  Bytes ct = ossl_gcm(key, iv, aad, pt, &tag16);

  // A 20-byte tag is the 16 tag bytes and four zeros; 33 is refused.
  Bytes out(48), tag(33, 0xee), in = pt;
  // The tag buffer starts out as 0xee, so the four zeros after the 16 tag bytes must have been
  // written by the driver.
  EXPECT_EQ(crypto_aes_gcm_enc(tag.data(), 20, out.data(), 48, key.data(), 32, 1, 2, iv.data(), 12,
                               aad.data(), aad.size(), in.data(), 48),
            48);
  EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 20), cat({tag16, Bytes(4, 0)}));
  // One more than SSS_GCM_TAG_MAX, refused before the engine is used.
  EXPECT_EQ(crypto_aes_gcm_enc(tag.data(), 33, out.data(), 48, key.data(), 32, 1, 2, iv.data(), 12,
                               aad.data(), aad.size(), in.data(), 48),
            ERR_INVALID_ARGS);

  // Decryption with a wrong tag: -40, the plaintext was still written.
  Bytes bad = tag16, back(48);
  // A single changed bit is enough for the comparison to fail.
  bad[5] ^= 1;
  Bytes c = ct;
  std::string log = logged([&] {
    EXPECT_EQ(crypto_aes_gcm_dec(back.data(), 48, key.data(), 32, 1, 2, iv.data(), 12, aad.data(),
                                 aad.size(), bad.data(), 16, c.data(), 48),
              ERR_FAULT);
  });
  EXPECT_NE(log.find("Tag hash mismatch"), std::string::npos);
  // The tag is checked after the DMA has written the output, so a refused message still leaves its
  // plaintext in the buffer.
  EXPECT_EQ(back, pt);
  // An empty tag compares nothing (accepted as the driver always did).
  EXPECT_EQ(crypto_aes_gcm_dec(back.data(), 48, key.data(), 32, 1, 2, iv.data(), 12, aad.data(),
                               aad.size(), nullptr, 0, c.data(), 48),
            48);
  // An AAD length without AAD.
  log = logged([&] {
    // The missing AAD is noticed in the DMA step, after the key has been loaded; the key is still
    // cleared on the way out.
    EXPECT_EQ(crypto_aes_gcm_enc(tag.data(), 16, out.data(), 48, key.data(), 32, 1, 2, iv.data(),
                                 12, nullptr, 4, in.data(), 48),
              ERR_INVALID_ARGS);
  });
  EXPECT_NE(log.find("Fail to read aad"), std::string::npos);
}

// --- Descriptor chains ---------------------------------------------------------------------

TEST_F(SssMain, InPlaceGcmWithAadAcrossPagesBuildsTwoChains) {
  init();
  // AAD over two pages, text over three, both at odd offsets; in place.
  PageBuf abuf(2 * kPage), tbuf(3 * kPage);
  Bytes key = pattern(32, 9), iv = pattern(12, 4), aad = pattern(5000, 5), pt = pattern(9000, 6);
  // Starts 904 bytes before a page end: 904 + 4096 = 5000, two ranges.
  uint8_t* a = abuf.at(kPage - 904);
  // Starts 100 bytes before a page end: 100 + 4096 + 4096 + 708 = 9000, so the text touches four
  // pages and gives four ranges.
  uint8_t* t = tbuf.at(kPage - 100);
  memcpy(a, aad.data(), aad.size());
  memcpy(t, pt.data(), pt.size());
  Bytes tag(16);
  // Passing t as both ct and pt selects the in-place path, where the output chain is copied from
  // the input chain.
  ASSERT_EQ(crypto_aes_gcm_enc(tag.data(), 16, t, pt.size(), key.data(), 32, 1, 2, iv.data(), 12,
                               a, aad.size(), t, pt.size()),
            (int)pt.size());
  Bytes want_tag, want = ossl_gcm(key, iv, aad, pt, &want_tag);
  EXPECT_EQ(Bytes(t, t + pt.size()), want);
  EXPECT_EQ(tag, want_tag);
  // Input: the AAD's two ranges, then the text's four; output: the text's
  // four from record 0.
  const auto& rec = sss_dma_table.rec;
  // The first two lengths belong to the AAD, the last four to the text.
  const uint32_t in_lens[] = {904, 4096, 100, 4096, 4096, 708};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec[i].in.flags, 0x40u);
    EXPECT_EQ(rec[i].in.len, in_lens[i]);
    if (i < 4) {
      EXPECT_EQ(rec[i].out.flags, 0x40u);
      EXPECT_EQ(rec[i].out.len, in_lens[i + 2]);
      // The same physical page in both chains: output record i is input record i + 2, shifted by
      // the two AAD records.
      EXPECT_EQ(rec[i].out.addr_lo, rec[i + 2].in.addr_lo);
    } else {
      // The output chain is two records shorter than the input chain, and its unused descriptors
      // must be zero.
      EXPECT_EQ(rec[i].out.len, 0u);
    }
  }
  // The first record past the run's chain; a flag here would mean that one record too many was
  // written.
  EXPECT_EQ(rec[6].in.flags, 0u);

  // Decrypting out of place gives the text back.
  PageBuf obuf(3 * kPage);
  Bytes c(t, t + pt.size());
  // Offset 3 makes the output break at other places than the input, so this run needs an output
  // chain of its own.
  ASSERT_EQ(crypto_aes_gcm_dec(obuf.at(3), pt.size(), key.data(), 32, 1, 2, iv.data(), 12, a,
                               aad.size(), tag.data(), 16, c.data(), c.size()),
            (int)pt.size());
  EXPECT_EQ(Bytes(obuf.at(3), obuf.at(3) + pt.size()), pt);
}

TEST_F(SssMain, RecordAndPageLimits) {
  init();
  Bytes key = pattern(16), iv = pattern(16, 1);
  // 257 pages hold the longest request below, 256 whole pages, without the buffer itself setting
  // the limit.
  PageBuf big(257 * kPage), out(257 * kPage);
  // Both buffers start on a page boundary, so without the contiguity fault n pages give n records
  // in each chain.
  auto cbc = [&](size_t len) {
    return crypto_aes_cbc_enc(out.base, len, key.data(), 16, 1, 0, iv.data(), 16, big.base, len);
  };
  // 100 pages are 100 records; 101 pages run out of records.
  EXPECT_EQ(cbc(100 * kPage), (int)(100 * kPage));
  EXPECT_EQ(ossl_cbc(key, iv, Bytes(big.base, big.base + 100 * kPage), true),
            Bytes(out.base, out.base + 100 * kPage));
  // The page limit of 256 is not reached here; the helper runs out of table records after the
  // kernel has prepared the buffer, so the clean-up has to finish it.
  std::string log = logged([&] { EXPECT_EQ(cbc(101 * kPage), ERR_BAD_STATE); });
  EXPECT_NE(log.find("Fail to prepare dma descr for input"), std::string::npos);

  // With contiguous pages one range: 255 pages and a partial one pass,
  // 256 whole pages do not.
  fault(std::string("kernel.dma_contiguous.") + kClient, "1");
  // The length divided by the page size is 255, just below the limit, and the whole buffer takes a
  // single record.
  EXPECT_EQ(cbc(255 * kPage + 16), (int)(255 * kPage + 16));
  log = logged([&] { EXPECT_EQ(cbc(256 * kPage), ERR_BAD_STATE); });
  EXPECT_NE(log.find("message length exceeds the limitation"), std::string::npos);
  sim_->clear_fault(std::string("kernel.dma_contiguous.") + kClient);

  // The AAD's records count against the input half: 1 + 99 fit, 2 + 99 not.
  Bytes k32 = pattern(32), giv = pattern(12), tag(16);
  // The AAD is taken from page 150 on, clear of the 99 input pages at the start of the same
  // buffer.
  auto gcm = [&](size_t aad_pages) {
    return crypto_aes_gcm_enc(tag.data(), 16, out.base, 99 * kPage, k32.data(), 32, 1, 2,
                              giv.data(), 12, big.at(150 * kPage), aad_pages * kPage, big.base,
                              99 * kPage);
  };
  EXPECT_EQ(gcm(1), (int)(99 * kPage));
  // 2 + 99 = 101 records: the AAD is already in the table when the input runs out of room.
  EXPECT_EQ(gcm(2), ERR_BAD_STATE);
}

TEST_F(SssMain, AFailedDmaPreparationReleasesEverythingPreparedBefore) {
  init();
  Bytes key = pattern(32), iv = pattern(12), aad = pattern(20), pt = pattern(64), out(64), tag(16);
  // The preparations in order: AAD, input, output (out of place), table.
  struct Case {
    // Which preparation of the run fails, counted from 1.
    const char* nth;
    // In place there is no preparation of the output, so the table moves from fourth to third.
    bool in_place;
    // A failed buffer is reported as ERR_BAD_STATE by the driver, while a failed table passes the
    // kernel's ERR_NO_MEMORY through.
    int rc;
    const char* line;
  } cases[] = {
      {"1", false, ERR_BAD_STATE, "Fail to prepare dma descr for aad"},
      {"2", false, ERR_BAD_STATE, "Fail to prepare dma descr for input"},
      {"3", false, ERR_BAD_STATE, "Fail to prepare dma descr for output"},
      {"4", false, ERR_NO_MEMORY, "Fail to prepare dma descr\n"},
      {"3", true, ERR_NO_MEMORY, "Fail to prepare dma descr\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nth) + (c.in_place ? " in place" : ""));
    fault(std::string("kernel.dma_fail.") + kClient, c.nth);
    // A new copy for each case, since an in-place run works on the input itself.
    Bytes in = pt;
    uint8_t* o = c.in_place ? in.data() : out.data();
    int rc = 0;
    std::string log = logged([&] {
      rc = crypto_aes_gcm_enc(tag.data(), 16, o, 64, key.data(), 32, 1, 2, iv.data(), 12,
                              aad.data(), aad.size(), in.data(), 64);
    });
    EXPECT_EQ(rc, c.rc);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(sim_->stats()["dma_regions"].get<int>(), 0);  // nothing left prepared
    // The fault is not cleared first, so this run also relies on a preparation fault firing once.
    // It uses four preparations itself, so one left armed would hit it.
    EXPECT_EQ(gcm_enc(&out, &tag, key, SSS_KEY_PLAIN, iv, aad, pt), 64);
  }
}

TEST_F(SssMain, EveryRunStartsFromAClearTableOfAllHundredRecords) {
  init();
  Bytes key = pattern(16), iv = pattern(16, 1);
  PageBuf in(60 * kPage), out(60 * kPage);
  // Fills both halves of records 0 to 59, the leftovers that the second run must not see.
  ASSERT_EQ(crypto_aes_cbc_enc(out.base, 60 * kPage, key.data(), 16, 1, 0, iv.data(), 16, in.base,
                               60 * kPage),
            (int)(60 * kPage));
  // One input range, an output buffer of 55 pages: records 1..54 must carry
  // no input half of the earlier run (clearing only 1,600 bytes would leave
  // records 50..54 behind, which the feeder would read).
  ASSERT_EQ(crypto_aes_cbc_enc(out.base, 55 * kPage, key.data(), 16, 1, 0, iv.data(), 16, in.base,
                               kPage),
            (int)kPage);
  // Goes on to record 99 although the second table ends at record 54: the clearing has to cover
  // the whole array, not just the part handed to the feeder.
  for (int r = 1; r < 100; r++) EXPECT_EQ(sss_dma_table.rec[r].in.len, 0u) << r;
  // One page of input gives one page of output, so only the first of the 55 output pages is
  // compared.
  EXPECT_EQ(ossl_cbc(key, iv, Bytes(in.base, in.base + kPage), true), Bytes(out.base, out.base + kPage));
  EXPECT_EQ(sim_->stats()["guest_errors"].get<int>(), 0);
}

// --- Black keys --------------------------------------------------------------------------

TEST_F(SssMain, BlackKeysDecryptToTheWrappedKeyOnThisDeviceOnly) {
  init();
  // The 32-byte key is kept next to its wrapped form, so that OpenSSL can compute the expected
  // results from the plain one.
  Bytes key = pattern(32, 0x33), black = black_key(key);
  ASSERT_EQ(black.size(), 48u);
  Bytes iv = pattern(12, 2), aad = pattern(24, 3), pt = pattern(100, 4), ct, tag, want_tag;
  EXPECT_EQ(gcm_enc(&ct, &tag, black, SSS_KEY_KM_BLACK, iv, aad, pt), 100);
  EXPECT_EQ(ct, ossl_gcm(key, iv, aad, pt, &want_tag));
  EXPECT_EQ(tag, want_tag);
  // The flag must be down after a successful run as well, because sss_aes_clear_key destroys an
  // imported key at the end of the run.
  EXPECT_FALSE(sss_read(sss_reg::KM_STATUS) & sss_reg::KM_STATUS_KEY_VALID);  // destroyed

  Bytes back(100), t = tag;
  EXPECT_EQ(crypto_aes_gcm_dec(back.data(), 100, black.data(), 48, SSS_KEY_KM_BLACK, 2, iv.data(),
                               12, aad.data(), aad.size(), t.data(), 16, ct.data(), 100),
            100);
  EXPECT_EQ(back, pt);

  Bytes civ = pattern(16, 5), cpt = pattern(64, 6), cct(64);
  // The same black key is passed again and imported anew, as the key from the GCM runs no longer
  // exists in the engine. The IV is 16 bytes here, for CBC.
  EXPECT_EQ(crypto_aes_cbc_enc(cct.data(), 64, black.data(), 48, SSS_KEY_KM_BLACK, 2, civ.data(),
                               16, cpt.data(), 64),
            64);
  EXPECT_EQ(cct, ossl_cbc(key, civ, cpt, true));

  // Longer black keys: only the first 48 bytes count.
  Bytes longer = cat({black, Bytes(12, 0xa5)});
  // Called directly, because the AES entry points insist on exactly 48 bytes and would refuse
  // these 60 before the import.
  EXPECT_EQ(sss_km_import_black_key(longer.data(), longer.size(), 32), 0);
  EXPECT_EQ(sss_km_destroy_key(), 0);
  // One byte short of a black key, then a key length other than 32: both are argument errors,
  // unlike a black key that fails to unwrap.
  EXPECT_EQ(sss_km_import_black_key(black.data(), 47, 32), ERR_INVALID_ARGS);
  EXPECT_EQ(sss_km_import_black_key(black.data(), 48, 16), ERR_INVALID_ARGS);

  // A changed byte, or another device's root secret: the import is refused.
  Bytes tampered = black;
  // Flips one bit near the end of the 48 bytes; the import has to fail instead of loading a
  // different key.
  tampered[40] ^= 0x80;
  std::string log = logged([&] {
    EXPECT_EQ(gcm_enc(&ct, &tag, tampered, SSS_KEY_KM_BLACK, iv, aad, pt), ERR_BAD_STATE);
  });
  EXPECT_NE(log.find("failed to import blackkey, status 0x8"), std::string::npos) << log;
  EXPECT_NE(log.find("Fail to load key"), std::string::npos);
  // From here on the simulator acts as another device: the untouched black key no longer unwraps,
  // and wrapping the same key gives other bytes.
  sim_->set_value("sss.root_secret", std::string(64, '7'));
  EXPECT_EQ(gcm_enc(&ct, &tag, black, SSS_KEY_KM_BLACK, iv, aad, pt), ERR_BAD_STATE);
  EXPECT_NE(black_key(key), black);
}

// --- The PRF -------------------------------------------------------------------------------

TEST_F(SssMain, PrfMatchesTheDocumentedConstruction) {
  init();
  Bytes data = pattern(40, 1), label = pattern(16, 2);
  // 1 is the shortest length and 512 the longest; 16 and 32 are whole AES blocks, while 33 needs
  // one byte more than two blocks.
  for (size_t n : {1, 16, 32, 33, 512}) {
    SCOPED_TRACE(n);
    Bytes out(n);
    ASSERT_EQ(crypto_derive_rek_key(out.data(), n, data.data(), data.size(), label.data(),
                                    label.size(), 0),
              0);
    // The oracle computes the same bytes in software from the root secret, so the comparison
    // covers the user key as well as the PRF.
    EXPECT_EQ(out, prf_oracle(kRootSecret, data, label, n));
  }
  // Limits of the input block: 506 bytes of data and label fit, 507 not.
  Bytes d(500), out(32);
  // 500 + 6 = 506, the longest sum of data and label; with one more label byte the call below is
  // refused.
  EXPECT_EQ(crypto_derive_rek_key(out.data(), 32, d.data(), 500, label.data(), 6, 0), 0);
  EXPECT_EQ(out, prf_oracle(kRootSecret, d, Bytes(label.begin(), label.begin() + 6), 32));
  EXPECT_EQ(crypto_derive_rek_key(out.data(), 32, d.data(), 500, label.data(), 7, 0), ERR_INVALID_ARGS);
  // One above the longest output, then an empty output, then a PRF type other than 0.
  EXPECT_EQ(crypto_derive_rek_key(out.data(), 513, d.data(), 4, label.data(), 4, 0), ERR_INVALID_ARGS);
  EXPECT_EQ(crypto_derive_rek_key(out.data(), 0, d.data(), 4, label.data(), 4, 0), ERR_INVALID_ARGS);
  EXPECT_EQ(crypto_derive_rek_key(out.data(), 16, d.data(), 4, label.data(), 4, 1), ERR_INVALID_ARGS);
  // The device state shows neither the user key nor a derived block.
  std::string st = state();
  char word[16];
  // Formats the word in the 0x%08x form and searches the dump for it; ten characters and the
  // terminator fit into word.
  snprintf(word, sizeof word, "0x%08x", SSS_KM_USER_KEY_W3);
  EXPECT_EQ(st.find(word), std::string::npos) << st;
  // Bytes 15 down to 12 make the last word of the first 16 output bytes, read as little-endian,
  // which is the order the driver uses for engine registers.
  snprintf(word, sizeof word, "0x%02x%02x%02x%02x", out[15], out[14], out[13], out[12]);
  EXPECT_EQ(st.find(word), std::string::npos) << st;
  // Another device secret, other keys.
  sim_->set_value("sss.root_secret", std::string(64, 'c'));
  Bytes other(32);
  ASSERT_EQ(crypto_derive_rek_key(other.data(), 32, data.data(), data.size(), label.data(),
                                  label.size(), 0),
            0);
  EXPECT_EQ(other, prf_oracle(std::string(64, 'c'), data, label, 32));
  // Checks the test itself: with the old secret the oracle must give a different key, or the
  // comparison above would prove nothing.
  EXPECT_NE(other, prf_oracle(kRootSecret, data, label, 32));
}

// --- Faults --------------------------------------------------------------------------------

TEST_F(SssMain, EveryPollAndErrorBitHasItsStatusAndLine) {
  init();
  // The black key is made before a fault is set, so a failing case comes from the driver's run and
  // not from the preparation of its input.
  Bytes key = pattern(32, 1), black = black_key(key), iv = pattern(12), pt = pattern(32), ct, tag;
  Bytes out(32), data(8), label(16);
  auto gcm_plain = [&] { return gcm_enc(&ct, &tag, key, SSS_KEY_PLAIN, iv, {}, pt); };
  auto gcm_black = [&] { return gcm_enc(&ct, &tag, black, SSS_KEY_KM_BLACK, iv, {}, pt); };
  // CBC needs a 16-byte IV, so this operation makes its own instead of using the 12-byte one.
  auto cbc = [&] {
    Bytes civ(16);
    return crypto_aes_cbc_enc(out.data(), 32, key.data(), 32, 1, 0, civ.data(), 16, pt.data(), 32);
  };
  auto prf = [&] {
    return crypto_derive_rek_key(out.data(), 32, data.data(), 8, label.data(), 16, 0);
  };
  struct Case {
    // stuck1 holds the given bits of a register at one and stuck0 at zero; the error faults make a
    // single step of the feeder or key manager fail.
    const char* fault;
    const char* value;
    // The same fault is tried with several operations, because each has its own path and message:
    // a busy key manager shows up in the PRF as the idle timeout and in the black-key run as a
    // failed root-key derivation.
    std::function<int()> op;
    int rc;
    const char* line;
  } cases[] = {
      {"sss_main.stuck1.AES_STATUS", "4", cbc, ERR_BUSY, "AES is busy for some reason."},
      {"sss_main.stuck1.AES_STATUS", "4", gcm_plain, ERR_BUSY, "AES is busy"},
      {"sss_main.stuck1.DMA_INTR_PENDING", "0x8000", gcm_plain, ERR_BAD_STATE,
       "Fail to clear pending interrupts"},
      {"sss_main.stuck0.DMA_INTR_PENDING", "0x1000000", cbc, ERR_TIMED_OUT, "AES timed out"},
      {"sss_main.feeder.error", "1", gcm_plain, ERR_TIMED_OUT, "AES timed out"},
      {"sss_main.stuck1.KM_STATUS", "0x10", prf, ERR_TIMED_OUT, "timeout when waiting for KM idle"},
      {"sss_main.stuck1.KM_STATUS", "0x10", gcm_black, ERR_TIMED_OUT, "fail to derive root key"},
      {"sss_main.stuck0.KM_STATUS", "0x1", prf, ERR_TIMED_OUT,
       "fail to load user key data, status 0x0"},
      {"sss_main.stuck0.KM_STATUS", "0x1", gcm_black, ERR_TIMED_OUT,
       "timeout when waiting for KM status 0x601"},
      {"sss_main.km.error.user_load", "1", prf, ERR_BAD_STATE, "Fail to load load key"},
      {"sss_main.stuck0.AES_STATUS", "0x2", prf, ERR_TIMED_OUT,
       "timeout when waiting for AES status 0x2"},
      {"sss_main.stuck0.AES_STATUS", "0x8", prf, ERR_TIMED_OUT,
       "timeout when waiting for AES status 0x8"},
      {"sss_main.km.error.derive", "0x400", gcm_black, ERR_BAD_STATE, "Bad KM status 0x400"},
      {"sss_main.km.error.import", "1", gcm_black, ERR_BAD_STATE, "fail to import black key"},
      {"sss_main.km.error.red_load", "1", gcm_black, ERR_BAD_STATE, "fail to load red key"},
      {"sss_main.km.error.red_load", "2", gcm_black, ERR_BAD_STATE,
       "failed to load red key, status 0x1"},
      {"sss_main.km.error.destroy", "1",
       [&] {
         // Destroying is tested with a key really loaded, so the import has to succeed first even
         // though the fault is already set.
         EXPECT_EQ(sss_km_import_black_key(black.data(), 48, 32), 0);
         return sss_km_destroy_key();
       },
       ERR_BAD_STATE, "Fail to destroy aes key"},
      // A failed destroy after a PRF block does not fail the derivation.
      {"sss_main.km.error.destroy", "1", prf, 0, "Fail to destroy aes key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + "=" + c.value + " " + c.line);
    if (*c.value) fault(c.fault, c.value);
    // Starts at 1, which no row expects, so an operation that did not assign its result would be
    // noticed.
    int rc = 1;
    std::string log = logged([&] { rc = c.op(); });
    // Cleared before the follow-up run, which has to succeed on a working engine.
    if (*c.value) sim_->clear_fault(c.fault);
    EXPECT_EQ(rc, c.rc);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // The engine is left without a key and the next run works.
    (void)sss_km_destroy_key();
    // The black-key run is the one used for recovery, as it goes through the key manager and the
    // AES engine together.
    EXPECT_EQ(gcm_black(), 32);
    EXPECT_EQ(ct, ossl_gcm(key, iv, {}, pt, &out));
  }
}

// --- RSA -----------------------------------------------------------------------------------

TEST_F(SssMain, OaepOutputDecryptsWithOpenSslForEverySize) {
  init();
  // The four modulus sizes of the accelerator: 128, 256, 384 and 512 bytes.
  for (int bits : {1024, 2048, 3072, 4096}) {
    SCOPED_TRACE(bits);
    auto key = make_rsa(bits);
    size_t k = key->n.size();
    // The empty message, one byte, and the longest one: OAEP with SHA-256 needs 2 * 32 + 2 = 66
    // bytes, so k = 128 leaves 62.
    for (size_t len : {(size_t)0, (size_t)1, k - 66}) {
      Bytes msg = pattern(len, (uint8_t)len), ct(k), ct2(k);
      ASSERT_EQ(crypto_rsaes_oaep_enc_sha256(65537, key->n.data(), k, msg.data(), len, ct.data(), k), 0);
      EXPECT_EQ(ossl_oaep_decrypt(key->pkey, ct), msg);
      ASSERT_EQ(crypto_rsaes_oaep_enc_sha256(65537, key->n.data(), k, msg.data(), len, ct2.data(), k), 0);
      EXPECT_NE(ct, ct2);  // a fresh seed each time
      // The driver builds the encoded message in this shared 512-byte buffer, and the whole of it
      // must be zero afterwards, also for a smaller modulus.
      EXPECT_EQ(Bytes(sss_oaep_em, sss_oaep_em + sizeof sss_oaep_em), Bytes(512, 0));  // wiped
    }
    // One byte over the limit, for example 63 bytes with a 1024-bit modulus.
    Bytes msg(k - 65), ct(k);
    EXPECT_EQ(crypto_rsaes_oaep_enc_sha256(65537, key->n.data(), k, msg.data(), msg.size(), ct.data(), k),
              ERR_INVALID_ARGS);
  }
  // Unsupported sizes and a zero exponent before the accelerator is used.
  Bytes n(200, 0xc5), ct(512), msg(8);
  // 200 lies between two supported sizes, 40 is shorter than the 66 bytes OAEP itself needs, and
  // 600 is longer than the largest modulus.
  EXPECT_EQ(crypto_rsaes_oaep_enc_sha256(65537, n.data(), 200, msg.data(), 8, ct.data(), 200),
            ERR_INVALID_ARGS);
  EXPECT_EQ(crypto_rsaes_oaep_enc_sha256(65537, n.data(), 40, msg.data(), 8, ct.data(), 40),
            ERR_INVALID_ARGS);
  EXPECT_EQ(crypto_rsaes_oaep_enc_sha256(65537, n.data(), 600, msg.data(), 8, ct.data(), 600),
            ERR_INVALID_ARGS);
  // Calls the exponentiation directly with a supported size, so the exponent is the only thing
  // wrong.
  EXPECT_EQ(pke_mod_exp(0, n.data(), 128, n.data(), 128, ct.data(), 128), ERR_INVALID_ARGS);
}

TEST_F(SssMain, Pkcs1v15VerificationFollowsTheCavpSigVerVectors) {
  init();
  auto vectors = load_sigver();
  // A fixed count, so that a missing or half-read vector file fails here and does not pass as a
  // shorter loop.
  ASSERT_EQ(vectors.size(), 90u);
  int checked = 0;
  for (const auto& v : vectors) {
    size_t k = v.n.size();
    SCOPED_TRACE(std::to_string(k) + " " + std::to_string(checked));
    Bytes hash = ossl_digest(EVP_sha256(), v.msg), sig = v.sig;
    // Signatures shorter than the modulus are padded with leading zeros to k bytes, which keeps
    // their value; the driver wants sig_len equal to k.
    sig.insert(sig.begin(), k - sig.size(), 0);
    int rc = crypto_rsassa_pkcs1_v1_5_verify_sha256(v.e, v.n.data(), k, sig.data(), k, hash.data(), 32);
    if (k == 192)
      EXPECT_EQ(rc, ERR_INVALID_ARGS);  // 1536 bits: not a size of the accelerator
    else
      EXPECT_EQ(rc, v.pass ? 0 : ERR_NOT_VALID);
    checked++;
  }
}

TEST_F(SssMain, VerificationRefusesChangedBytesAndSignaturesNotBelowN) {
  init();
  auto vectors = load_sigver();
  const SigVer* good = nullptr;
  // Keeps the last passing vector with a 2048-bit modulus. The pointer leads into vectors, which
  // must stay unchanged while it is used.
  for (const auto& v : vectors)
    if (v.pass && v.n.size() == 256) good = &v;
  ASSERT_NE(good, nullptr);
  Bytes hash = ossl_digest(EVP_sha256(), good->msg), sig = good->sig;
  ASSERT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(good->e, good->n.data(), 256, sig.data(), 256,
                                                   hash.data(), 32),
            0);
  // Covers the first and last byte and two in between. Changing the lowest bit may leave the value
  // below n, so the check of the recovered message has to refuse it.
  for (size_t at : {0, 1, 100, 255}) {
    Bytes s = sig;
    s[at] ^= 0x01;
    EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(good->e, good->n.data(), 256, s.data(), 256,
                                                     hash.data(), 32),
              ERR_NOT_VALID)
        << at;
  }
  // s + n is congruent to s: the exponentiation alone would accept it.
  Bytes s_plus_n(256);
  BIGNUM *a = BN_bin2bn(sig.data(), 256, nullptr), *b = BN_bin2bn(good->n.data(), 256, nullptr);
  BN_add(a, a, b);
  // The sum may need 257 bytes; it then cannot be passed as a 256-byte signature, and this part is
  // left out.
  bool fits = BN_num_bytes(a) <= 256;
  // Pads on the left to the full 256 bytes, the length the verifier requires.
  if (fits) BN_bn2binpad(a, s_plus_n.data(), 256);
  BN_free(a);
  BN_free(b);
  if (fits) {
    EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(good->e, good->n.data(), 256, s_plus_n.data(),
                                                     256, hash.data(), 32),
              ERR_NOT_VALID);
  }
  // The smallest value that is not below n, so the range check has to treat equality as too large.
  Bytes eq_n = good->n;
  EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(good->e, good->n.data(), 256, eq_n.data(), 256,
                                                   hash.data(), 32),
            ERR_NOT_VALID);
  // Wrong lengths of signature or hash are argument errors and must not be reported as an invalid
  // signature.
  EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(good->e, good->n.data(), 256, sig.data(), 255,
                                                   hash.data(), 32),
            ERR_INVALID_ARGS);
  EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(good->e, good->n.data(), 256, sig.data(), 256,
                                                   hash.data(), 31),
            ERR_INVALID_ARGS);
  // The signature at any alignment.
  Bytes shifted(257);
  // One byte into the vector's storage, so the signature starts at an odd address.
  memcpy(shifted.data() + 1, sig.data(), 256);
  EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(good->e, good->n.data(), 256, shifted.data() + 1,
                                                   256, hash.data(), 32),
            0);
}

}  // namespace
