// morvath's clients in the simulator, run from this process as morvath's
// identity: the crypto client against the real zel-dolvane (RFC 5869,
// FIPS 180-4, ECDSA on both curves, checked with OpenSSL), and the sysregs
// and dev/otp clients against the platform services and their switches.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>

#include "client.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "lcs.h"
#include "otp_user.h"
#include "socsim/client.h"
#include "sysregs.h"
#include "test_bytes.h"
#include "test_ossl.h"

using socsim::Cpu;
using socsim::client::Sim;
using namespace dolvane_test;

namespace {

constexpr char kMorvath[] = "6d6f7276-6174-6800-5a45-4c0000000001";

// One simulator, one attached client and one channel serve the whole suite. Values and faults set
// on the simulator therefore outlive a test, and each test that changes them has to put them back
// for the next.
class SimClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite keeps raw pointers, so release() hands ownership to the statics and
    // TearDownTestSuite deletes them, the client before the simulator it was attached to.
    sim_ = Sim::start({}).release();
    // The crypto service's port has to exist before SetUp connects to it.
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, DOLVANE_ZEL_PORT));
    socsim::Uuid id;
    ASSERT_TRUE(socsim::parse_uuid(kMorvath, &id));
    client_ = sim_->attach(Cpu::kZel, id, "", "morvath-test").release();
  }
  static void TearDownTestSuite() {
    delete client_;
    delete sim_;
  }
  void SetUp() override {
    client_->use();
    // Connects for the first test and again after a test that closed the channel and reset the
    // handle, as DigestsFips180 does.
    if (chan_ == INVALID_IPC_HANDLE) {
      ASSERT_EQ(kipc_connect(&chan_, DOLVANE_ZEL_PORT), 0);
    }
  }
  static Sim* sim_;
  static socsim::client::Client* client_;
  static handle_t chan_;
};
Sim* SimClients::sim_;
socsim::client::Client* SimClients::client_;
handle_t SimClients::chan_ = INVALID_IPC_HANDLE;

// RFC 5869, test cases 1 and 3 (SHA-256).
TEST_F(SimClients, HkdfSha256Rfc5869) {
  // Both with IKM = 22 bytes of 0x0b.
  struct Case {
    std::string salt, info, okm;
  } cases[] = {
      {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    Bytes ikm(22, 0x0b), salt = hex(c.salt), info = hex(c.info), okm = hex(c.okm);
    // The expected text sets the output length: 84 hex digits make 42 bytes, so the expansion
    // needs a second SHA-256 block and uses 10 bytes of it.
    Bytes out(okm.size());
    ASSERT_EQ(dolvane_hkdf_sha256(chan_, out.data(), out.size(), ikm.data(), ikm.size(),
                                  salt.data(), salt.size(), info.data(), info.size()),
              0);
    EXPECT_EQ(out, okm);
  }
  // A salt longer than 64 bytes gives what HMAC makes of it (its digest).
  Bytes ikm(22, 0x0b), salt(80, 0x5a), info = str("info", 4), out(32);
  ASSERT_EQ(dolvane_hkdf_sha256(chan_, out.data(), 32, ikm.data(), 22, salt.data(), 80,
                                info.data(), 4),
            0);
  // OpenSSL computes the reference for the same key, salt and info, as the RFC cases used above
  // have no salt of this length.
  EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(k);
  EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(k, ikm.data(), (int)ikm.size());
  EVP_PKEY_CTX_set1_hkdf_salt(k, salt.data(), (int)salt.size());
  EVP_PKEY_CTX_add1_hkdf_info(k, info.data(), (int)info.size());
  Bytes want(32);
  // Capacity on the way in, bytes written on the way out.
  size_t n = 32;
  EVP_PKEY_derive(k, want.data(), &n);
  EVP_PKEY_CTX_free(k);
  EXPECT_EQ(out, want);
}

// FIPS 180-4 examples ("abc" and the two-block message).
TEST_F(SimClients, DigestsFips180) {
  Bytes abc = str("abc", 3);
  Bytes two = str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56);
  Bytes d256(32), d512(64);
  ASSERT_EQ(dolvane_sha256(chan_, d256.data(), 32, abc.data(), abc.size()), 0);
  EXPECT_EQ(d256, hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  ASSERT_EQ(dolvane_sha256(chan_, d256.data(), 32, two.data(), two.size()), 0);
  EXPECT_EQ(d256, hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
  ASSERT_EQ(dolvane_sha512(chan_, d512.data(), 64, abc.data(), abc.size()), 0);
  EXPECT_EQ(d512, hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  // A wrong out length: the service's digest does not fit and is refused.
  EXPECT_EQ(dolvane_sha256(chan_, d512.data(), 64, abc.data(), abc.size()), ERR_BAD_LEN);
  // The channel is given up after the refused call. Resetting the handle makes SetUp open a new
  // one, so later tests do not depend on its condition.
  keslin_close(chan_);
  chan_ = INVALID_IPC_HANDLE;
}

TEST_F(SimClients, RandomBytesAndKeyManagerExpansion) {
  // Two honest draws of 600 bytes are equal with a chance of 2^-4800, so a match means a repeated
  // stream.
  Bytes a(600), b(600);
  ASSERT_EQ(dolvane_get_rng_data(chan_, a.data(), a.size()), 0);
  ASSERT_EQ(dolvane_get_rng_data(chan_, b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  // The buffer starts as zeros; this catches a call that reports success without filling it.
  EXPECT_NE(a, Bytes(600));

  // Expansion under the key manager's key for the derivation data: HKDF
  // expansion keyed with HMAC-SHA-512(root secret, "hash\0" || data).
  const Bytes root = hex("d0176a9e5c3b8f2147e6a1c0b9d83f5e2a7c4b1e9f06d3a8c5b2e7f4a1d09c63");
  Bytes data = str("derivation data", 15), info = str("context", 7), out(70);
  ASSERT_EQ(dolvane_kdf_km_expand(chan_, out.data(), out.size(), data.data(), data.size(),
                                  info.data(), info.size()),
            0);
  Bytes key = ossl_hmac(EVP_sha512(), root, cat({str("hash", 5), data}));
  Bytes want, t;
  // RFC 5869 expansion by hand: each block is the HMAC of the previous block, the info and a
  // counter byte from 1, with the first block having no predecessor. For 70 bytes it runs three
  // times (32, 64, 96), and the surplus 26 bytes are cut off below.
  for (uint8_t i = 1; want.size() < out.size(); i++) {
    t = ossl_hmac(EVP_sha256(), key, cat({t, info, Bytes{i}}));
    want = cat({want, t});
  }
  want.resize(out.size());
  EXPECT_EQ(out, want);
}

// Joins the names each side uses for one curve: nid for OpenSSL, id for the service. L is the byte
// length of a scalar or coordinate, so public keys and signatures take 2 * L bytes.
struct Curve {
  int nid;
  size_t L;
  uint32_t id;
  const EVP_MD* md;
};

// A key pair by OpenSSL: the private scalar and x || y.
struct Key {
  // Owned here and freed in the destructor. A copy of Key would free it twice, so keep it as a
  // local and pass it by reference.
  EC_KEY* k;
  explicit Key(const Curve& c) : k(EC_KEY_new_by_curve_name(c.nid)) { EC_KEY_generate_key(k); }
  ~Key() { EC_KEY_free(k); }
  Bytes priv(size_t L) const {
    Bytes out(L);
    // Pads with leading zeros to L bytes. A P-256 scalar below 2^248 would otherwise come out as
    // 31 bytes or fewer and shift the fixed-width field.
    BN_bn2binpad(EC_KEY_get0_private_key(k), out.data(), (int)L);
    return out;
  }
  Bytes pub(size_t L) const {
    Bytes out(2 * L + 1);
    EC_POINT_point2oct(EC_KEY_get0_group(k), EC_KEY_get0_public_key(k),
                       POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    // The uncompressed encoding is a 0x04 byte, then x, then y: 65 bytes on P-256. Dropping the
    // first leaves the 64 bytes the service uses.
    return Bytes(out.begin() + 1, out.end());
  }
  // Gives r || s, each padded to L bytes, instead of OpenSSL's usual DER form, because the
  // service's verify call takes the plain pair.
  Bytes sign(size_t L, const Bytes& dgst) const {
    ECDSA_SIG* s = ECDSA_do_sign(dgst.data(), (int)dgst.size(), k);
    Bytes out(2 * L);
    BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), (int)L);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + L, (int)L);
    ECDSA_SIG_free(s);
    return out;
  }
  bool verify(size_t L, const Bytes& dgst, const Bytes& sig) const {
    ECDSA_SIG* s = ECDSA_SIG_new();
    // set0 passes ownership of both numbers to the signature, so freeing s below frees them too.
    ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), (int)L, nullptr),
                   BN_bin2bn(sig.data() + L, (int)L, nullptr));
    int ok = ECDSA_do_verify(dgst.data(), (int)dgst.size(), s, k);
    ECDSA_SIG_free(s);
    // OpenSSL returns 0 for a wrong signature and -1 for an error; only 1 counts as verified.
    return ok == 1;
  }
};

TEST_F(SimClients, EcdsaBothCurves) {
  const Curve curves[] = {{NID_X9_62_prime256v1, 32, DOLVANE_CURVE_P256, EVP_sha256()},
                          {NID_secp384r1, 48, DOLVANE_CURVE_P384, EVP_sha384()}};
  for (const Curve& c : curves) {
    SCOPED_TRACE(c.L);
    Key key(c);
    // The digest is made with the curve's matching hash, so its length equals L: 32 bytes for
    // P-256, 48 for P-384.
    Bytes priv = key.priv(c.L), dgst = ossl_digest(c.md, str("message", 7));
    Bytes pub(2 * c.L);
    ASSERT_EQ(dolvane_ec_public_key(chan_, pub.data(), pub.size(), priv.data(), c.L,
                                    DOLVANE_KEY_GIVEN, c.id),
              0);
    EXPECT_EQ(pub, key.pub(c.L));

    Bytes sig(2 * c.L);
    int rc = c.L == 32 ? dolvane_ecdsa_sign_sha256(chan_, sig.data(), sig.size(), dgst.data(),
                                                   dgst.size(), priv.data(), c.L,
                                                   DOLVANE_KEY_GIVEN, c.id)
                       : dolvane_ecdsa_sign_sha384(chan_, sig.data(), sig.size(), dgst.data(),
                                                   dgst.size(), priv.data(), c.L,
                                                   DOLVANE_KEY_GIVEN, c.id);
    // Signing returns the signature length on success, 64 or 96 here, and not 0 as the public-key
    // and verify calls do.
    ASSERT_EQ(rc, (int)(2 * c.L));
    EXPECT_TRUE(key.verify(c.L, dgst, sig));

    // OpenSSL's signature verifies here with the curve's own hash id; a
    // flipped bit does not.
    Bytes theirs = key.sign(c.L, dgst);
    EXPECT_EQ(dolvane_ecdsa_verify(chan_, dgst.data(), dgst.size(), theirs.data(), theirs.size(),
                                   pub.data(), pub.size(), c.id),
              0);
    // Byte 3 lies in r. The lengths stay right, so the refusal must come from the signature check
    // itself.
    theirs[3] ^= 0x10;
    EXPECT_EQ(dolvane_ecdsa_verify(chan_, dgst.data(), dgst.size(), theirs.data(), theirs.size(),
                                   pub.data(), pub.size(), c.id),
              ERR_NOT_VALID);
  }
  // The P-256 device key signs; its public key verifies the signature.
  Bytes dev(64), dgst = ossl_digest(EVP_sha256(), str("device", 6)), sig(64);
  // No key bytes are passed for the device key. The test cannot compare with OpenSSL's own key
  // pair, so it checks that the service's public key and signature agree.
  ASSERT_EQ(dolvane_ec_public_key_p256(chan_, dev.data(), 64, nullptr, 0, DOLVANE_KEY_DEVICE), 0);
  ASSERT_EQ(dolvane_ecdsa_sign_sha256(chan_, sig.data(), 64, dgst.data(), 32, nullptr, 0,
                                      DOLVANE_KEY_DEVICE, DOLVANE_CURVE_P256),
            64);
  EXPECT_EQ(dolvane_ecdsa_verify(chan_, dgst.data(), 32, sig.data(), 64, dev.data(), 64,
                                 DOLVANE_CURVE_P256),
            0);
}

// --- Platform services --------------------------------------------------------

TEST_F(SimClients, SysregsAnswersFromProfileValuesAndSwitches) {
  uint32_t v = 0;
  uint8_t prov = 0;
  ASSERT_EQ(sysregs_connect(), 0);
  EXPECT_EQ(sysregs_get_lcs(&v), 0);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(sysregs_get_provision_enabled(&prov), 0);
  EXPECT_EQ(prov, 1);
  sim_->set_value("sysregs.root_hash_sel", "5");
  EXPECT_EQ(sysregs_get_root_hash_sel(&v), 0);
  EXPECT_EQ(v, 5u);
  // Restores the value for the tests that follow.
  sim_->set_value("sysregs.root_hash_sel", "0");

  sim_->set_fault("sysregs.status", "-8");
  // A marker value: the failed call has to return its error and leave the output untouched.
  v = 77;
  EXPECT_EQ(sysregs_get_lcs(&v), ERR_INVALID_ARGS);
  EXPECT_EQ(v, 77u);
  sim_->clear_fault("sysregs.status");
  sim_->set_fault("sysregs.fail", "short");
  EXPECT_EQ(sysregs_get_lcs(&v), ERR_BAD_LEN);  // and the session is opened again
  sim_->set_fault("sysregs.fail", "long");
  EXPECT_EQ(sysregs_get_lcs(&v), ERR_BAD_LEN);
  sim_->set_fault("sysregs.fail", "hangup");
  // Only the sign is checked, since a dropped connection does not tie the test to one error code.
  EXPECT_LT(sysregs_get_lcs(&v), 0);
  sim_->clear_fault("sysregs.fail");
  // No sysregs_connect comes before this call; the client recovers from the hangup by itself.
  EXPECT_EQ(sysregs_get_lcs(&v), 0);
  EXPECT_EQ(v, 2u);
  sysregs_close();

  // A refused connection at start-up leaves the production state.
  sim_->set_fault("sysregs.fail", "refuse");
  lcs_init();
  EXPECT_EQ(get_lcs(), LCS_PRODUCTION);
  sim_->clear_fault("sysregs.fail");
  // A second call reads the real value again, which shows that the production fallback is not
  // permanent.
  lcs_init();
  EXPECT_EQ(get_lcs(), 2u);
}

TEST_F(SimClients, DevOtpRollback) {
  // One int carries both results: a rollback value of zero or more, or a negative error.
  EXPECT_EQ(otp_dev_get_rollback(), 0);
  sim_->set_value("dev_otp.rollback", "6");
  // The change from 0 to 6 is seen without any reconnect step here, so the value is not kept from
  // the first call.
  EXPECT_EQ(otp_dev_get_rollback(), 6);
  sim_->set_fault("dev_otp.status", "-31");
  EXPECT_EQ(otp_dev_get_rollback(), ERR_BAD_STATE);
  sim_->clear_fault("dev_otp.status");
  // Each set_fault replaces the mode set before it, so one clear after both loops is enough. The
  // streamed name tells which mode failed.
  for (const char* f : {"short", "long"}) {
    sim_->set_fault("dev_otp.fail", f);
    EXPECT_EQ(otp_dev_get_rollback(), ERR_BAD_LEN) << f;
  }
  for (const char* f : {"hangup", "refuse"}) {
    sim_->set_fault("dev_otp.fail", f);
    EXPECT_LT(otp_dev_get_rollback(), 0) << f;
  }
  sim_->clear_fault("dev_otp.fail");
  sim_->set_value("dev_otp.rollback", "0");
  EXPECT_EQ(otp_dev_get_rollback(), 0);
}

}  // namespace
