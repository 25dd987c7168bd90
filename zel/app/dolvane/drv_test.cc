// The engine drivers against the SSS device model: this test process attaches
// to a simulator as a client with the engine window and calls the driver
// functions directly. Known answers from FIPS 180-4, RFC 4231, SP 800-38B and
// the GCM test cases; OpenSSL as the independent check elsewhere.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "socsim/client.h"
#include "sss.h"
#include "sss_regs.h"
#include "test_bytes.h"
#include "test_ossl.h"

using socsim::Cpu;
using socsim::client::Sim;
using namespace dolvane_test;

namespace {

// The same hex string stands in kProfile as sss.root_secret, and model_km_key() derives its
// expected keys from this copy. Change both together, or the comparisons with key-manager keys
// fail.
constexpr char kRootSecret[] = "001249402a725cd647a3fa1d6971e7199c2b880fec76dd1016c26f141d1cecb3";

// The app entry is there for its window on the sss device: it has no binary and does not start by
// itself. SetUp() attaches this process under the same name, "dolvane-drv", so the two names must
// stay equal.
const char kProfile[] = R"({
  "values": {"sss.root_secret": "001249402a725cd647a3fa1d6971e7199c2b880fec76dd1016c26f141d1cecb3"},
  "devices": [{"name": "sss", "model": "sss", "cpu": "zel", "size": "0x7000"}],
  "apps": [{"name": "dolvane-drv", "binary": "none", "cpu": "zel", "autostart": false,
            "uuid": "64727674-6573-7400-0000-000000000001",
            "windows": [{"id": 100, "device": "sss"}]}]
})";

// Byte i is (i * 7 + seed) mod 256, so seed 3 gives 3, 10, 17 and so on. As 7 is odd, the values
// repeat only after 256 bytes, which makes a shifted or swapped block visible in the result.
Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 7 + seed);
  return b;
}


// Runs only the expand half of HKDF with SHA-512: prk goes in as the finished pseudorandom key,
// with no salt and no extract step. That matches sss_hkdf_sha512_expand(), whose key is loaded as
// it is.
Bytes ossl_hkdf_expand(const Bytes& prk, const Bytes& info, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char md[] = "SHA512";
  // The parameter array holds pointers, not copies, so md, mode, prk and info must stay alive
  // until EVP_KDF_derive() has run. A size of 0 for the digest name makes OpenSSL take its string
  // length.
  OSSL_PARAM p[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, (void*)prk.data(), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, (void*)info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(len);
  EXPECT_EQ(EVP_KDF_derive(c, out.data(), len, p), 1);
  EVP_KDF_CTX_free(c);
  EVP_KDF_free(kdf);
  return out;
}

// AES-256-GCM with OpenSSL; returns ciphertext and fills the 16-byte tag.
Bytes ossl_gcm(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt, Bytes* tag) {
  // No IV length is set, so OpenSSL's GCM default of 12 bytes applies and iv must have that size.
  // The order is fixed: additional data, then text, then the final call, and only after that can
  // the tag be read.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  int l = 0;
  // A null output pointer tells OpenSSL that these bytes are additional data, authenticated but
  // not encrypted.
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &l, aad.data(), (int)aad.size());
  // The 16 spare bytes keep ct.data() a real pointer when the text is empty. They are cut off
  // again before the return, as GCM ciphertext is as long as its text.
  Bytes ct(pt.size() + 16);
  EVP_EncryptUpdate(c, ct.data(), &l, pt.data(), (int)pt.size());
  EVP_EncryptFinal_ex(c, ct.data() + l, &l);
  tag->resize(16);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  EVP_CIPHER_CTX_free(c);
  ct.resize(pt.size());
  return ct;
}

// The key the SSS model's key manager derives: HMAC(root, label || 0 || data).
Bytes model_km_key(const char* label, const Bytes& data) {
  // The range runs one past strlen(), so the label's own terminating NUL becomes the 0 between
  // label and data. For "hash" the message starts 68 61 73 68 00.
  Bytes msg(label, label + strlen(label) + 1);
  msg.insert(msg.end(), data.begin(), data.end());
  // The label picks the digest and so the key size: "hash" gives 64 bytes from HMAC-SHA512, other
  // labels give 32 bytes from HMAC-SHA256, which suits AES-256.
  return ossl_hmac(strcmp(label, "hash") == 0 ? EVP_sha512() : EVP_sha256(), hex(kRootSecret), msg);
}

// A buffer prepared for device reads; released at the end of its scope.
struct DmaBuf {
  // Whole pages plus one spare, so the size is a nonzero multiple of the alignment, even for no
  // data: 0 bytes take one page, 64 bytes two, 4096 bytes two.
  explicit DmaBuf(const Bytes& data) : buf((uint8_t*)aligned_alloc(4096, 4096 * ((data.size() + 4095) / 4096 + 1))) {
    if (!data.empty()) memcpy(buf, data.data(), data.size());
    len = data.size();
    // The data is copied in before this call, so that what is handed to the device is already
    // complete. There is room for one region only, and the check on n expects the buffer to be
    // described by exactly one.
    long n = keslin_prepare_dma(buf, len, KESLIN_DMA_FLAG_TO_DEVICE, &region, 1);
    EXPECT_EQ(n, 1);
  }
  // Ends the device's use with the same address, length and flag as the prepare call, and only
  // then frees the memory. The object is the single owner of buf, so pass it by reference or
  // through a pointer, not by copy.
  ~DmaBuf() {
    keslin_finish_dma(buf, len, KESLIN_DMA_FLAG_TO_DEVICE);
    free(buf);
  }
  uint8_t* buf;
  size_t len;
  // Filled by keslin_prepare_dma(). Callers hand its paddr to the driver, either whole in a region
  // list or cut into a low and a high 32-bit half.
  sss_dma_region region = {};
};

// Each test gets its own simulator and client, so faults, counters and keys left by one test do
// not reach the next. Tests drive the engine through the driver functions, bend the model's
// behaviour with set_fault(), and look at the model from outside through state() and the log.
class Engine : public ::testing::Test {
 protected:
  // The order matters: the simulator must run before a client can attach, and the driver functions
  // take no client argument, so use() comes before sss_dev_init(). A failed ASSERT here makes
  // gtest skip the test body.
  void SetUp() override {
    sim_ = Sim::start({.profile_json = kProfile, .autostart = false});
    client_ = sim_->attach(Cpu::kZel, socsim::client::make_uuid(0x42), "dolvane-drv");
    client_->use();
    ASSERT_EQ(sss_dev_init(), 0);
  }
  // The model's own description of itself as text. Tests search it for fragments such as
  // "key_held=0", so a change to the model's wording needs a change here too.
  std::string state() { return sim_->device_state("sss"); }

  // Declared before client_ because members are destroyed in reverse order: the client goes first,
  // while its simulator still exists.
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> client_;
};

// One row per digest, with the three ways to feed a message: by pointer through the FIFO, by one
// physical address in two halves, or by a list of regions. Equal signatures let one helper serve
// all three digests. The size is both the output length passed in and the expected return value.
struct ShaAlg {
  const char* name;
  size_t size;
  const EVP_MD* (*md)();
  int (*fifo)(uint8_t*, size_t, const void*, size_t);
  int (*phys)(uint8_t*, size_t, uint32_t, uint32_t, uint32_t);
  int (*ddma)(uint8_t*, size_t, const sss_dma_region*, uint32_t, uint32_t);
};
// The row order is used elsewhere: ShaKnownAnswers picks rows by index 0 to 2, and the DMA tests
// take kShas[0] as SHA-256.
const ShaAlg kShas[] = {
    {"SHA-256", 32, EVP_sha256, sss_sha256, sss_sha256_phys, sss_sha256_ddma},
    {"SHA-384", 48, EVP_sha384, sss_sha384, sss_sha384_phys, sss_sha384_ddma},
    {"SHA-512", 64, EVP_sha512, sss_sha512, sss_sha512_phys, sss_sha512_ddma},
};

// Message through the FIFO (4-byte aligned copy).
Bytes sha_fifo(const ShaAlg& a, const Bytes& m) {
  // Rounds up to whole words and adds one, so 5 bytes take three words and an empty message still
  // has a valid pointer. The true byte count is passed on separately.
  std::vector<uint32_t> aligned((m.size() + 3) / 4 + 1);
  if (!m.empty()) memcpy(aligned.data(), m.data(), m.size());
  Bytes out(a.size);
  EXPECT_EQ(a.fifo(out.data(), out.size(), aligned.data(), m.size()), (int)a.size);
  return out;
}

// The buffer object lives until the function returns, so the memory stays prepared for the whole
// transfer. The message must not be empty.
Bytes sha_phys(const ShaAlg& a, const Bytes& m) {
  DmaBuf d(m);
  Bytes out(a.size);
  EXPECT_EQ(a.phys(out.data(), out.size(), (uint32_t)d.region.paddr,
                   (uint32_t)(d.region.paddr >> 32), (uint32_t)m.size()),
            (int)a.size);
  return out;
}

// Two regions, split at a multiple of 16.
Bytes sha_ddma(const ShaAlg& a, const Bytes& m) {
  // Half the length, rounded down to 16: 130 bytes give 65, then 64, so the regions hold 64 and 66
  // bytes. Below 32 bytes the result is 0, and the whole message goes into the first region.
  size_t cut = m.size() / 2 / 16 * 16;
  if (cut == 0) cut = m.size();
  Bytes first(m.begin(), m.begin() + cut), second(m.begin() + cut, m.end());
  DmaBuf d1(first);
  // Declared outside the branch so that the second buffer, when there is one, outlives the driver
  // call below.
  std::unique_ptr<DmaBuf> d2;
  sss_dma_region regions[2] = {d1.region, {}};
  if (!second.empty()) {
    d2 = std::make_unique<DmaBuf>(second);
    regions[1] = d2->region;
  }
  Bytes out(a.size);
  // The count is 2 even for a short message. The second entry is then all zeros, so this also
  // covers a list that ends in an empty region.
  EXPECT_EQ(a.ddma(out.data(), out.size(), regions, 2, 0), (int)a.size);
  return out;
}

TEST_F(Engine, ShaKnownAnswers) {
  // FIPS 180-4 examples: "abc" and the two-block messages.
  struct {
    // Index into kShas.
    size_t alg;
    std::string msg, digest;
  } cases[] = {
      {0, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {0, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {1, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {2, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {2, "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const ShaAlg& a = kShas[c.alg];
    Bytes m(c.msg.begin(), c.msg.end());
    EXPECT_EQ(sha_fifo(a, m), hex(c.digest));
    EXPECT_EQ(sha_phys(a, m), hex(c.digest));
    EXPECT_EQ(sha_ddma(a, m), hex(c.digest));
  }
}

TEST_F(Engine, ShaEveryFormAtChunkBoundaries) {
  // The lengths sit on and beside the 4-byte word, the 64-byte block of SHA-256 and the 128-byte
  // block of SHA-384 and SHA-512, where padding may spill into a further block. 1000 and 4096 add
  // messages of many blocks.
  const size_t lengths[] = {0, 1, 3, 4, 5, 63, 64, 65, 127, 128, 129, 130, 255, 256, 257, 1000, 4096};
  for (const ShaAlg& a : kShas) {
    for (size_t n : lengths) {
      SCOPED_TRACE(std::string(a.name) + " len " + std::to_string(n));
      Bytes m = pattern(n, (uint8_t)n);
      Bytes want = ossl_digest(a.md(), m);
      EXPECT_EQ(sha_fifo(a, m), want);
      if (n == 0) continue;  // a DMA region is never empty
      EXPECT_EQ(sha_phys(a, m), want);
      EXPECT_EQ(sha_ddma(a, m), want);
    }
  }
}

TEST_F(Engine, ShaRefusesBadArgumentsBeforeTheEngine) {
  uint8_t out[64];
  uint32_t msg[4] = {};
  // The output size must match the digest exactly: 32 is too small for SHA-384, and in the next
  // call 64 is too large for SHA-256.
  EXPECT_EQ(sss_sha384(out, 32, msg, 16), ERR_INVALID_ARGS);
  EXPECT_EQ(sss_sha256_phys(out, 64, 0x1000, 0, 16), ERR_INVALID_ARGS);
  sss_dma_region regions[9] = {};
  EXPECT_EQ(sss_sha256_ddma(out, 32, regions, 9, 0), ERR_INVALID_ARGS);
  // This address is 8 past a multiple of 16, while the region's length of 16 is a whole multiple.
  regions[1].paddr = 0x80000008;
  regions[1].size = 16;
  EXPECT_EQ(sss_sha256_ddma(out, 32, regions, 2, 0), ERR_INVALID_ARGS);
  // An operation count of 0 shows that the refusals came from the argument checks and no hash was
  // started in the model.
  EXPECT_NE(state().find("hash: active=0 mode=0x0 ops=0"), std::string::npos) << state();
}

TEST_F(Engine, DmaCompletesThroughTheInterrupt) {
  // A transfer far longer than the polling phase: the wait sleeps on dma_irq.
  sim_->set_fault("sss.dma.delay_ns", "200000000");
  Bytes m = pattern(2048);
  EXPECT_EQ(sha_phys(kShas[0], m), ossl_digest(EVP_sha256(), m));
}

// A transfer from memory that is not there ends at once with ERR_IO in
// both forms, and the engine serves on.
TEST_F(Engine, DmaFromUnbackedMemoryFailsWithoutAllocating) {
  // The low half of this address is 0 and the high half is 0x10, which is why the first call below
  // passes a literal 0 for the low part.
  const uint64_t kNowhere = 0x1000000000ull;
  uint8_t out[64];
  DmaBuf good(pattern(64));
  const uint32_t lo = (uint32_t)good.region.paddr, hi = (uint32_t)(good.region.paddr >> 32);
  const int64_t t0 = sim_->now_ns();
  EXPECT_EQ(sss_sha256_phys(out, 32, 0, (uint32_t)(kNowhere >> 32), 64), ERR_IO);
  // Far more than any memory: refused before the model allocates it.
  EXPECT_EQ(sss_sha256_phys(out, 32, lo, hi, 0xfffffff0u), ERR_IO);
  // The first region is valid, so the failure has to be noticed at the second one, with part of
  // the message already described correctly.
  sss_dma_region regions[2] = {good.region, {kNowhere, 64}};
  EXPECT_EQ(sss_sha512_ddma(out, 64, regions, 2, 0), ERR_IO);
  // The time is the simulator's, and all three failures together must take less than one second of
  // it.
  EXPECT_LT(sim_->now_ns() - t0, 1000000000) << "waited for the DMA deadline";
  // A correct digest after three failed transfers shows that no error state is carried into the
  // next operation.
  EXPECT_EQ(sha_phys(kShas[0], pattern(64)), ossl_digest(EVP_sha256(), pattern(64)));
  std::string log = sim_->log("socsim");
  EXPECT_NE(log.find("guest error: sss: hash DMA read fault"), std::string::npos) << log;
  EXPECT_NE(log.find("guest error: sss: descriptor DMA read fault"), std::string::npos) << log;
}

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (6 and 7 have 131 bytes of 0xaa as key).
struct HmacCase {
  // All fields are hex text. A null sha512 marks a case whose key sss_hmac_sha512() must refuse.
  const char *key, *data, *sha256, *sha512;
};
const HmacCase kRfc4231[] = {
    {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
     "be9d914eeb61f1702e696c203a126854"},
    {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
     "caeab1a34d4a6b4b636e070a38bce737"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
     "b946a337bee8942674278859e13292fb"},
    {"0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063"
     "a5f19741120c4f2de2adebeb10a298dd"},
    {"",  // 131 bytes of 0xaa
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579"
     "204669727374",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", nullptr},
    {"",  // 131 bytes of 0xaa
     "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206b65"
     "7920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b6579206e6565"
     "647320746f20626520686173686564206265666f7265206265696e6720757365642062792074686520484d414320616c"
     "676f726974686d2e",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", nullptr},
};

// Copies into a 4-byte aligned buffer (the FIFO's rule for messages).
struct Aligned {
  // The spare word keeps p() valid for empty input, and the vector zeroes whatever the copy does
  // not cover. For 131 bytes there are 34 words, while len stays 131.
  explicit Aligned(const Bytes& b) : words((b.size() + 3) / 4 + 1), len(b.size()) {
    if (!b.empty()) memcpy(words.data(), b.data(), b.size());
  }
  const void* p() const { return words.data(); }
  std::vector<uint32_t> words;
  size_t len;
};

TEST_F(Engine, HmacRfc4231) {
  for (const auto& c : kRfc4231) {
    SCOPED_TRACE(c.sha256);
    Aligned key(*c.key ? hex(c.key) : Bytes(131, 0xaa)), data(hex(c.data));
    uint8_t mac[64];
    // Success is reported as the MAC length here, 32, whereas sss_hmac_sha512() below reports it
    // as 0.
    ASSERT_EQ(sss_hmac_sha256(mac, 32, key.p(), key.len, SSS_KEY_TYPE_RAW, data.p(), data.len, true), 32);
    EXPECT_EQ(Bytes(mac, mac + 32), hex(c.sha256));
    int rc = sss_hmac_sha512(mac, 64, key.p(), key.len, data.p(), data.len, true);
    if (c.sha512) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(Bytes(mac, mac + 64), hex(c.sha512));
    } else {
      EXPECT_EQ(rc, ERR_INVALID_ARGS);  // keys above 128 bytes are refused
    }
  }
  // No key outlives the command that loaded it.
  EXPECT_NE(state().find("key_held=0 km_key=0"), std::string::npos) << state();
}

TEST_F(Engine, HmacKeyBoundaries) {
  Aligned data(pattern(100));
  // SHA-256 has a block of 64 bytes: shorter keys are padded with zeros, and longer ones, from 65
  // on, are hashed first. Length 3 is not a whole word, and length 0 goes in with a null pointer.
  for (size_t klen : {0, 3, 63, 64, 65, 128}) {
    SCOPED_TRACE(klen);
    Aligned key(pattern(klen, 9));
    uint8_t mac[32];
    ASSERT_EQ(sss_hmac_sha256(mac, 32, klen ? key.p() : nullptr, klen, SSS_KEY_TYPE_RAW, data.p(),
                              data.len, true),
              32);
    EXPECT_EQ(Bytes(mac, mac + 32), ossl_hmac(EVP_sha256(), pattern(klen, 9), pattern(100)));
  }
  uint8_t mac[32];
  // Three refusals: a MAC buffer one byte short, an unsupported key type, and a null key with a
  // nonzero length. The null key itself is legal at length 0, as the loop above shows.
  EXPECT_EQ(sss_hmac_sha256(mac, 31, nullptr, 0, 1, data.p(), data.len, true), ERR_INVALID_ARGS);
  EXPECT_EQ(sss_hmac_sha256(mac, 32, nullptr, 0, 3, data.p(), data.len, true), ERR_INVALID_ARGS);
  EXPECT_EQ(sss_hmac_sha256(mac, 32, nullptr, 4, 1, data.p(), data.len, true), ERR_INVALID_ARGS);
}

TEST_F(Engine, HmacWithKeyManagerKey) {
  Aligned data(pattern(77));
  // With this key type the key argument is derivation data, not the key. 5 and 60 are the shortest
  // and longest lengths accepted; 4 and 61 are refused further down.
  for (size_t n : {5, 31, 60}) {
    SCOPED_TRACE(n);
    Bytes deriv = pattern(n, 3);
    Aligned d(deriv);
    uint8_t mac[32];
    ASSERT_EQ(sss_hmac_sha256(mac, 32, d.p(), n, SSS_KEY_TYPE_KM, data.p(), data.len, true), 32);
    // The expected MAC uses the 64-byte key computed by model_km_key(), so both the derivation and
    // the MAC have to be right for a match.
    EXPECT_EQ(Bytes(mac, mac + 32), ossl_hmac(EVP_sha256(), model_km_key("hash", deriv), pattern(77)));
  }
  for (size_t n : {4, 61}) {
    Aligned d(pattern(n));
    uint8_t mac[32];
    EXPECT_EQ(sss_hmac_sha256(mac, 32, d.p(), n, SSS_KEY_TYPE_KM, data.p(), data.len, true),
              ERR_INVALID_ARGS);
  }
  EXPECT_NE(state().find("key_held=0 km_key=0"), std::string::npos) << state();
}

TEST_F(Engine, HmacKeyManagerLoadFailureIsReported) {
  sim_->set_fault("sss.km.hash_load_fail", "1");
  // 16 bytes of derivation data are within the accepted range, so the error can only come from the
  // failed load and must be told apart from ERR_INVALID_ARGS.
  Aligned d(pattern(16)), data(pattern(8));
  uint8_t mac[32];
  EXPECT_EQ(sss_hmac_sha256(mac, 32, d.p(), 16, SSS_KEY_TYPE_KM, data.p(), data.len, true), ERR_FAULT);
}

TEST_F(Engine, HkdfSha512Expand) {
  Bytes prk = pattern(64, 0x55);
  Aligned k(prk);
  for (size_t info_len : {0, 10, 63}) {
    // SHA-512 yields 64 bytes a round, so 64 fits one round, 65 needs a second and 1024 takes 16.
    // Length 0 must succeed and write nothing.
    for (size_t len : {0, 1, 64, 65, 128, 200, 1024}) {
      SCOPED_TRACE("info " + std::to_string(info_len) + " len " + std::to_string(len));
      Bytes info = pattern(info_len, 0x11);
      // Loading the key and expanding are two calls, and the key is loaded anew for every
      // expansion in the loop.
      ASSERT_EQ(sss_hmac_sha512_load_key(k.p(), k.len, SSS_KEY_TYPE_RAW), 0);
      Bytes out(len + 1, 0xee);
      ASSERT_EQ(sss_hkdf_sha512_expand(out.data(), len, info.data(), info_len, SSS_KEY_TYPE_RAW, true),
                (int)len);
      EXPECT_EQ(out[len], 0xee);  // nothing written past the output
      out.resize(len);
      // OpenSSL is not asked for an empty output; at length 0 the return value and the guard byte
      // are the whole check.
      if (len) {
        EXPECT_EQ(out, ossl_hkdf_expand(prk, info, len));
      }
    }
  }
  uint8_t out[16], info[64] = {};
  // One step past what the loop accepts: 64 bytes of info against 63, and 1025 bytes of output
  // against 1024. The last call has a key type that is not supported.
  EXPECT_EQ(sss_hkdf_sha512_expand(out, 16, info, 64, SSS_KEY_TYPE_RAW, true), ERR_INVALID_ARGS);
  EXPECT_EQ(sss_hkdf_sha512_expand(out, 1025, info, 1, SSS_KEY_TYPE_RAW, true), ERR_INVALID_ARGS);
  EXPECT_EQ(sss_hkdf_sha512_expand(out, 16, info, 1, 3, true), ERR_INVALID_ARGS);
}

TEST_F(Engine, HkdfSha512ExpandWithKeyManagerKey) {
  Bytes deriv = pattern(40, 1), info = pattern(20, 2);
  Aligned d(deriv);
  // The key type is given twice, here for the load and again for the expansion, and both name the
  // key manager.
  ASSERT_EQ(sss_hmac_sha512_load_key(d.p(), d.len, SSS_KEY_TYPE_KM), 0);
  Bytes out(100);
  ASSERT_EQ(sss_hkdf_sha512_expand(out.data(), 100, info.data(), info.size(), SSS_KEY_TYPE_KM, true), 100);
  Bytes km = model_km_key("hash", deriv);
  // The derived key has 64 bytes and resize() adds 64 zeros. HMAC pads a short key with zeros to
  // its block, 128 bytes for SHA-512, so the expected output is the same as with the bare 64-byte
  // key.
  km.resize(128);  // the engine's key block
  EXPECT_EQ(out, ossl_hkdf_expand(km, info, 100));
}

TEST_F(Engine, CmacSp800_38bAes256) {
  Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  Bytes msg = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                  "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct {
    size_t len;
    const char* mac;
  } cases[] = {{0, "028962f61b7bf89efc6b551f4667d983"},
               {16, "28a7023f452e8f82bd4bf28d8c37c35c"},
               {40, "aaf3d8f1de5640c232f5b169b9c911e6"},
               {64, "e1992190549f6ed5696a2c056c315410"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    uint8_t mac[16];
    ASSERT_EQ(sss_aes_cmac(mac, 16, key.data(), 32, msg.data(), c.len, true), 0);
    EXPECT_EQ(Bytes(mac, mac + 16), hex(c.mac));
    uint8_t shortmac[5];
    // Covers a truncated MAC of 5 bytes and a message that starts at an odd address; only the
    // return code is checked. The condition keeps 0 - 1 from wrapping to a huge length.
    ASSERT_EQ(sss_aes_cmac(shortmac, 5, key.data(), 32, msg.data() + 1, c.len ? c.len - 1 : 0, true), 0);
  }
  uint8_t mac[17];
  // Accepted MAC sizes end at 16, so 0 and 17 are refused, and so is a key of 16 bytes, since the
  // key has to be 32.
  EXPECT_EQ(sss_aes_cmac(mac, 0, key.data(), 32, msg.data(), 16, true), ERR_INVALID_ARGS);
  EXPECT_EQ(sss_aes_cmac(mac, 17, key.data(), 32, msg.data(), 16, true), ERR_INVALID_ARGS);
  EXPECT_EQ(sss_aes_cmac(mac, 16, key.data(), 16, msg.data(), 16, true), ERR_INVALID_ARGS);
  EXPECT_NE(state().find("raw_key_held=0"), std::string::npos) << state();
}

TEST_F(Engine, GcmTestCases) {
  // The 256-bit known answers of the original GCM test cases (13 to 16).
  struct {
    const char *key, *iv, *aad, *pt, *ct, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
       "b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
       "b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Bytes key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad), pt = hex(c.pt), ct = hex(c.ct);
    // One byte more than the text, so the pointer is valid when the text is empty. The driver is
    // told the larger size and must still return the text length.
    Bytes out(pt.size() + 1), tag(16);
    ASSERT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, out.data(), out.size(), key.data(), 32, SSS_KEY_TYPE_RAW,
                                  SSS_AES_MODE_GCM, iv.data(), 12, aad.data(), aad.size(), pt.data(),
                                  pt.size(), true),
              (int)pt.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + pt.size()), ct);
    EXPECT_EQ(tag, hex(c.tag));
    Bytes back(ct.size() + 1);
    ASSERT_EQ(sss_aes_gcm_decrypt(back.data(), back.size(), key.data(), 32, SSS_KEY_TYPE_RAW,
                                  SSS_AES_MODE_GCM, iv.data(), 12, aad.data(), aad.size(), tag.data(), 16,
                                  ct.data(), ct.size(), true),
              (int)ct.size());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + ct.size()), pt);
  }
  EXPECT_NE(state().find("raw_key_held=0 km_key_loaded=0"), std::string::npos) << state();
}

TEST_F(Engine, GcmAgreesWithOpenSslAtBlockBoundaries) {
  Bytes key = pattern(32, 5), iv = pattern(12, 6);
  for (size_t aad_len : {0, 1, 16, 17, 40}) {
    for (size_t n : {0, 1, 15, 16, 17, 20, 32, 33, 100}) {
      SCOPED_TRACE("aad " + std::to_string(aad_len) + " text " + std::to_string(n));
      Bytes aad = pattern(aad_len, 7), pt = pattern(n, 8), want_tag;
      Bytes want = ossl_gcm(key, iv, aad, pt, &want_tag);
      // The driver is told n, not the real size n + 4, and the last four bytes hold 0xcc to reveal
      // any write beyond the text.
      Bytes out(n + 4, 0xcc), tag(16);
      ASSERT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, out.data(), n, key.data(), 32, SSS_KEY_TYPE_RAW,
                                    SSS_AES_MODE_GCM, iv.data(), 12, aad.data(), aad_len, pt.data(), n, true),
                (int)n);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
      EXPECT_EQ(Bytes(out.begin() + n, out.end()), Bytes(4, 0xcc));  // exactly n bytes written
      EXPECT_EQ(tag, want_tag);
    }
  }
}

TEST_F(Engine, GcmRejectsTamperingAndBadArguments) {
  Bytes key = pattern(32, 1), iv = pattern(12, 2), pt = pattern(20, 3), aad = pattern(5, 4);
  Bytes ct(20), tag(16);
  // The literals 1 and 2 here and below stand where other tests pass SSS_KEY_TYPE_RAW and
  // SSS_AES_MODE_GCM.
  ASSERT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, ct.data(), 20, key.data(), 32, 1, 2, iv.data(), 12,
                                aad.data(), 5, pt.data(), 20, true),
            20);
  auto decrypt = [&](const Bytes& t, size_t tag_len, const Bytes& c, Bytes* out) {
    // Filled with 0xaa before each call, so zeros afterwards prove that the driver cleared the
    // buffer, not that it left it untouched.
    out->assign(20, 0xaa);
    return sss_aes_gcm_decrypt(out->data(), 20, key.data(), 32, 1, 2, iv.data(), 12, aad.data(), 5,
                               t.data(), tag_len, c.data(), c.size(), true);
  };
  Bytes out;
  EXPECT_EQ(decrypt(tag, 16, ct, &out), 20);
  EXPECT_EQ(out, pt);
  Bytes bad_tag = tag;
  bad_tag[15] ^= 1;
  EXPECT_EQ(decrypt(bad_tag, 16, ct, &out), ERR_GENERIC);
  EXPECT_EQ(out, Bytes(20, 0));  // no plaintext left behind
  Bytes bad_ct = ct;
  // Changes the ciphertext and keeps the right tag, the reverse of the case before. Both must give
  // the same error.
  bad_ct[3] ^= 0x80;
  EXPECT_EQ(decrypt(tag, 16, bad_ct, &out), ERR_GENERIC);
  EXPECT_EQ(out, Bytes(20, 0));
  EXPECT_EQ(decrypt(tag, 12, ct, &out), 20);  // a truncated tag of 96 bits still verifies
  // Tags shorter than 96 bits are not accepted for verification.
  EXPECT_EQ(decrypt(tag, 0, ct, &out), ERR_INVALID_ARGS);
  EXPECT_EQ(decrypt(tag, 8, ct, &out), ERR_INVALID_ARGS);
  EXPECT_EQ(decrypt(tag, 17, ct, &out), ERR_INVALID_ARGS);

  // 64 zero bytes that serve as the overlong IV and as key material of 4 and 48 bytes in the calls
  // below.
  Bytes big(64);
  EXPECT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, ct.data(), 20, key.data(), 32, 1, 2, big.data(), 16,
                                nullptr, 0, pt.data(), 20, true),
            ERR_INVALID_ARGS);  // IV of 16 bytes
  EXPECT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, ct.data(), 19, key.data(), 32, 1, 2, iv.data(), 12,
                                nullptr, 0, pt.data(), 20, true),
            ERR_INVALID_ARGS);  // text longer than the destination
  EXPECT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, ct.data(), 20, key.data(), 32, 1, 1, iv.data(), 12,
                                nullptr, 0, pt.data(), 20, true),
            ERR_INVALID_ARGS);  // mode other than GCM
  EXPECT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, ct.data(), 20, big.data(), 4, 2, 2, iv.data(), 12,
                                nullptr, 0, pt.data(), 20, true),
            ERR_INVALID_ARGS);  // key-manager data of 4 bytes
  EXPECT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, ct.data(), 20, big.data(), 48, 3, 2, iv.data(), 12,
                                nullptr, 0, pt.data(), 20, true),
            ERR_NOT_IMPLEMENTED);  // black keys cannot be brought into the engine
  EXPECT_EQ(sss_aes_clear_engine_key(3), ERR_NOT_IMPLEMENTED);
}

TEST_F(Engine, GcmWithKeyManagerKey) {
  Bytes iv = pattern(12, 2), pt = pattern(33, 3), aad = pattern(32, 4);
  // The same limits for derivation data as in HmacWithKeyManagerKey. The text of 33 bytes is two
  // blocks and one byte, so the last block is partial.
  for (size_t n : {5, 31, 60}) {
    SCOPED_TRACE(n);
    Bytes deriv = pattern(n, 9);
    Bytes ct(33), tag(16), want_tag;
    ASSERT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, ct.data(), 33, deriv.data(), n, SSS_KEY_TYPE_KM, 2,
                                  iv.data(), 12, aad.data(), 32, pt.data(), 33, true),
              33);
    // This call also fills want_tag, so it has to run before the tag is compared. The label "aes"
    // gives a different key than "hash" does for the same data.
    EXPECT_EQ(ct, ossl_gcm(model_km_key("aes", deriv), iv, aad, pt, &want_tag));
    EXPECT_EQ(tag, want_tag);
    Bytes back(33);
    ASSERT_EQ(sss_aes_gcm_decrypt(back.data(), 33, deriv.data(), n, SSS_KEY_TYPE_KM, 2, iv.data(), 12,
                                  aad.data(), 32, tag.data(), 16, ct.data(), 33, true),
              33);
    EXPECT_EQ(back, pt);
  }
  EXPECT_NE(state().find("km_key_loaded=0"), std::string::npos) << state();
}

TEST_F(Engine, GcmKeyLoadFinishingOnTheSecondCompletionBit) {
  // Makes the model signal the end of the key load on its other completion bit. The driver must
  // accept that one too, and the matching ciphertext shows that the right key was in place.
  sim_->set_fault("sss.km.done2", "1");
  Bytes deriv = pattern(16), iv = pattern(12), pt = pattern(16), ct(16), tag(16), want_tag;
  ASSERT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, ct.data(), 16, deriv.data(), 16, SSS_KEY_TYPE_KM, 2,
                                iv.data(), 12, nullptr, 0, pt.data(), 16, true),
            16);
  EXPECT_EQ(ct, ossl_gcm(model_km_key("aes", deriv), iv, {}, pt, &want_tag));
}

TEST_F(Engine, GcmOnABusyEngine) {
  // Holds bit 2 of AES_STATUS at 1 for the rest of the test. The driver has to give up with an
  // error instead of waiting without end.
  sim_->set_fault("sss.stuck1.AES_STATUS", "0x4");
  Bytes key(32), iv(12), pt(16), ct(16), tag(16);
  EXPECT_EQ(sss_aes_gcm_encrypt(tag.data(), 16, ct.data(), 16, key.data(), 32, 1, 2, iv.data(), 12, nullptr,
                                0, pt.data(), 16, false),
            ERR_GENERIC);
}

TEST_F(Engine, RandomBytes) {
  for (size_t n : {0, 1, 2, 31, 32, 33, 256}) {
    SCOPED_TRACE(n);
    // Index n / 4 + 1 is the first word that stays out of reach even if the last partial word is
    // written whole: 33 bytes touch words 0 to 8, and word 9 must remain 0.
    std::vector<uint32_t> a(n / 4 + 2, 0), b(n / 4 + 2, 0);
    ASSERT_EQ(rng(a.data(), n), (int)n);
    ASSERT_EQ(rng(b.data(), n), (int)n);
    // Two short draws may be equal by chance, one time in 256 for a single byte, so only requests
    // of 16 bytes or more are compared.
    if (n >= 16) {
      EXPECT_NE(memcmp(a.data(), b.data(), n), 0);
    }
    EXPECT_EQ(a[n / 4 + 1], 0u);  // nothing past the request
  }
}

TEST_F(Engine, RandomBytesThroughGeneratorFaults) {
  uint32_t buf[16];
  sim_->set_fault("sss.prng.reseed", "1");  // one reseed, then the block again
  EXPECT_EQ(rng(buf, 64), 64);
  // The reseed stays hidden from the caller, who gets all 64 bytes, while the model counts two
  // blocks.
  EXPECT_NE(state().find("blocks=2"), std::string::npos) << state();
  sim_->set_fault("sss.prng.reseed", "-1");  // a generator that keeps asking
  EXPECT_EQ(rng(buf, 16), ERR_BAD_STATE);
  // Each fault is cleared before the next is set, so the errors that follow have a single cause.
  sim_->clear_fault("sss.prng.reseed");

  // The values 10 and 11 pin the driver's limit of ten restarts from both sides.
  sim_->set_fault("sss.trng.fail", "10");  // healthy after the tenth restart
  EXPECT_EQ(rng(buf, 16), 16);
  sim_->set_fault("sss.trng.fail", "11");  // still failing after ten restarts
  EXPECT_EQ(rng(buf, 16), ERR_BAD_STATE);
  sim_->clear_fault("sss.trng.fail");

}

TEST_F(Engine, RandomBytesAfterGeneratorSelfTestFailures) {
  uint32_t buf[4];
  // A failed instantiation must not be remembered as done: once the fault is gone, the next
  // request tries again and succeeds.
  sim_->set_fault("sss.prng.inst_fail", "1");
  EXPECT_EQ(rng(buf, 16), ERR_BAD_STATE);
  sim_->clear_fault("sss.prng.inst_fail");
  EXPECT_EQ(rng(buf, 16), 16);  // instantiated on the next request

  // A TRNG restart clears the known-answer result, so the test runs again.
  sim_->set_fault("sss.trng.fail", "1");
  // Works together with the TRNG fault above. The request at the end of the first part passed the
  // known-answer test, and without a restart that result would stand and this fault would have no
  // effect.
  sim_->set_fault("sss.prng.kat_fail", "1");
  EXPECT_EQ(rng(buf, 16), ERR_BAD_STATE);
  sim_->clear_fault("sss.prng.kat_fail");
  sim_->clear_fault("sss.trng.fail");
  EXPECT_EQ(rng(buf, 16), ERR_BAD_STATE);  // a failed test stands until the next restart
  // With the other faults gone, one forced restart is what discards the stored failure. The test
  // then runs again and passes.
  sim_->set_fault("sss.trng.fail", "1");
  EXPECT_EQ(rng(buf, 16), 16);
}

// The model itself, through the bus and the virtual clock.

TEST_F(Engine, ModelDmaFinishesAfterItsTransferTime) {
  using namespace sss;
  sim_->set_clock_scale(0);  // time moves only when stepped
  sim_->set_fault("sss.dma.delay_ns", "1000000");
  Bytes m = pattern(64);
  DmaBuf d(m);
  // The route is set before the transfer is started; the next test shows that the model reports a
  // hash transfer without it.
  sss_write(DMA_ROUTE, DMA_ROUTE_HASH);
  // Writing DMA_HASH_LEN starts the transfer, so it stands last, after the mode, the lengths and
  // the address. The pending interrupts are written before it, so that the done bit read later
  // belongs to this transfer.
  for (auto [reg, v] : std::vector<std::pair<uint32_t, uint32_t>>{
           {HASH_CFG, 0xf}, {HASH_SRC, 1}, {HASH_MSG_LEN_LO, 64}, {HASH_MSG_LEN_HI, 0},
           {HASH_CTRL, HASH_MODE_SHA256}, {DMA_HASH_ADDR_LO, (uint32_t)d.region.paddr},
           {DMA_HASH_ADDR_HI, (uint32_t)(d.region.paddr >> 32)}, {DMA_INTR_PENDING, 0xffffffff},
           {DMA_HASH_LEN, 64}})
    sss_write(reg, v);
  sss_read(DMA_ROUTE);  // posted writes have arrived before the clock moves
  // The delay is 1000000 ns, so this stops 1000 ns short of the end, and the second step completes
  // it exactly.
  sim_->step_ns(999000);
  // Real time, not simulated time: it gives the simulator's thread a chance to finish too early,
  // which the two checks below would catch.
  usleep(20000);
  EXPECT_EQ(sss_read(DMA_INTR_PENDING) & DMA_INTR_HASH_DONE, 0u);
  EXPECT_EQ(sss_read(HASH_STATUS) & HASH_ST_DIGEST_READY, 0u);
  sim_->step_ns(1000);
  // The simulator's timer thread runs the completion soon after the step.
  for (int i = 0; i < 10000 && !(sss_read(DMA_INTR_PENDING) & DMA_INTR_HASH_DONE); i++) usleep(1000);
  EXPECT_EQ(sss_read(DMA_INTR_PENDING) & DMA_INTR_HASH_DONE, DMA_INTR_HASH_DONE);
  EXPECT_EQ(sss_read(HASH_STATUS) & HASH_ST_DIGEST_READY, HASH_ST_DIGEST_READY);
  Bytes digest(32);
  // SHA-256 has eight result words. Each is copied as it lies in memory, with no byte swap, and
  // the bytes are then already in digest order.
  for (uint32_t i = 0; i < 8; i++) {
    uint32_t w = sss_read(HASH_RESULT + 4 * i);
    memcpy(digest.data() + 4 * i, &w, 4);
  }
  EXPECT_EQ(digest, ossl_digest(EVP_sha256(), m));
}

TEST_F(Engine, ModelReportsProtocolViolations) {
  using namespace sss;
  auto words = [](uint32_t reg, uint32_t n, uint32_t v) {
    // Fills n consecutive 32-bit registers with one value; four of them make up a 16-byte AES
    // block.
    for (uint32_t i = 0; i < n; i++) sss_write(reg + 4 * i, v);
  };
  // The cases run in this order on one engine, so each starts with the registers the earlier ones
  // left and sets what it depends on itself.
  struct {
    const char* error;
    std::function<void()> steps;
  } cases[] = {
      {"FIFO write without a FIFO operation", [] { sss_write(HASH_FIFO_IN, 1); }},
      {"unknown HASH_CTRL mode", [] { sss_write(HASH_CTRL, 0x99); }},
      {"hash DMA without the hash route",
       [] {
         sss_write(DMA_ROUTE, 0);
         sss_write(DMA_HASH_LEN, 16);
       }},
      {"CMAC started without AES_RANDOM",
       [&] {
         sss_write(AES_CTRL, AES_CTRL_CMAC);
         // Four zero words count as AES_RANDOM not being supplied, and the error is expected once
         // the input block follows.
         words(AES_RANDOM, 4, 0);
         sss_write(AES_TEXT_LEN_LO, 0);
         words(AES_DATA_IN, 4, 0);
       }},
      {"AES input block while an output block waits",
       [&] {
         sss_write(AES_CTRL, AES_CTRL_GCM_ENC);
         sss_write(AES_AAD_LEN_LO, 0);
         // A text of 32 bytes is two blocks. The second is written without reading the output of
         // the first, which is the violation.
         sss_write(AES_TEXT_LEN_LO, 32);
         words(AES_DATA_IN, 4, 1);
         words(AES_DATA_IN, 4, 2);
       }},
      {"key derivation without its set-up",
       [] {
         sss_write(KM_UNNAMED_2800, 0);
         sss_write(KM_CMD, KM_CMD_AES_DERIVE);
       }},
      {"write to an unknown register", [] { sss_write(0x3000, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    c.steps();
    sss_read(HASH_STATUS);  // posted writes have arrived
    // The log keeps growing over the cases and is searched as a whole, so each case needs a
    // message that no other case produces.
    EXPECT_NE(sim_->log("socsim").find(std::string("guest error: sss: ") + c.error), std::string::npos)
        << sim_->log("socsim");
  }
}

}  // namespace
