// zel-dolvane's crypto port, end to end: the app runs in the simulator and
// this test talks to it as each admitted client. Results are checked with
// OpenSSL: digests, MACs and derivations against the same computations,
// signatures and ciphertexts by verifying and decrypting them, and OpenSSL's
// own signatures and key agreements on the port.

// The EC_KEY interface keeps the oracle code short.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"
#include "test_bytes.h"
#include "test_ossl.h"

using socsim::Cpu;
using socsim::client::Sim;
using namespace dolvane_test;

namespace {

constexpr char kPort[] = "com.ostrell.zel.dolvane.zel";
constexpr char kApp[] = "zel-dolvane";
// The root secret as the simulator profile has it. boot() finds this exact text to swap in another
// root, and the tests derive the expected key-manager keys from it, so the two must stay equal.
constexpr char kRoot[] = "d0176a9e5c3b8f2147e6a1c0b9d83f5e2a7c4b1e9f06d3a8c5b2e7f4a1d09c63";
// Set in the command word of a reply: command 31 comes back as 0x8000001f.
constexpr uint32_t kRsp = 0x80000000u;

// --- OpenSSL helpers -------------------------------------------------------------

Bytes hkdf(const EVP_MD* md, const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t L,
           int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND) {
  // The mode picks full HKDF or expansion alone. With EXPAND_ONLY the ikm argument is used
  // directly as the pseudorandom key.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(c);
  EVP_PKEY_CTX_set_hkdf_mode(c, mode);
  EVP_PKEY_CTX_set_hkdf_md(c, md);
  EVP_PKEY_CTX_set1_hkdf_key(c, ikm.data(), (int)ikm.size());
  // An empty salt is left unset, which HKDF defines as a hash length of zero bytes.
  if (!salt.empty()) EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), (int)salt.size());
  EVP_PKEY_CTX_add1_hkdf_info(c, info.data(), (int)info.size());
  Bytes out(L);
  size_t n = L;
  EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &n), 1);
  EVP_PKEY_CTX_free(c);
  return out;
}
// The 64-byte key the SSS model's key manager gives the hash engine.
Bytes km_hash_key(const std::string& root_hex, const Bytes& data) {
  // The label goes in with its terminating zero: four letters make 5 bytes, followed directly by
  // the derivation data. The root secret is the HMAC key.
  return ossl_hmac(EVP_sha512(), hex(root_hex), cat({str("hash", 5), data}));
}

// Holds one BIGNUM for a scope and converts it from and to big-endian bytes. Each object frees its
// own number, so pass it by reference and do not copy it.
struct Bn {
  BIGNUM* b;
  explicit Bn(const Bytes& v) : b(BN_bin2bn(v.data(), (int)v.size(), nullptr)) {}
  Bn() : b(BN_new()) {}
  ~Bn() { BN_free(b); }
  // Pads with zeros at the front up to len. Without that, a value with a leading zero byte would
  // come out shorter and shift whatever follows it in a request.
  Bytes bytes(size_t len) const {
    Bytes out(len);
    BN_bn2binpad(b, out.data(), (int)len);
    return out;
  }
};

// L is the byte length of a coordinate, of a scalar and of the matching digest. The id is the
// curve's number in requests, and for both curves here it is also the id of the hash that goes
// with it.
struct Curve {
  int nid;
  size_t L;
  uint32_t id;
  const EVP_MD* md;
};
const Curve kP256 = {NID_X9_62_prime256v1, 32, 1, EVP_sha256()};
const Curve kP384 = {NID_secp384r1, 48, 2, EVP_sha384()};

// A key pair made by OpenSSL: private scalar and x || y.
struct EcKey {
  EC_KEY* key;
  explicit EcKey(const Curve& c) : key(EC_KEY_new_by_curve_name(c.nid)) { EC_KEY_generate_key(key); }
  // Rebuilds a pair from a known scalar. Setting the private key does not give OpenSSL the public
  // one, so the point is computed as the scalar times the generator.
  EcKey(const Curve& c, const Bytes& priv) : key(EC_KEY_new_by_curve_name(c.nid)) {
    Bn d(priv);
    EC_KEY_set_private_key(key, d.b);
    EC_POINT* p = EC_POINT_new(EC_KEY_get0_group(key));
    EC_POINT_mul(EC_KEY_get0_group(key), p, d.b, nullptr, nullptr, nullptr);
    EC_KEY_set_public_key(key, p);
    EC_POINT_free(p);
  }
  ~EcKey() { EC_KEY_free(key); }
  Bytes priv(size_t L) const {
    Bytes out(L);
    BN_bn2binpad(EC_KEY_get0_private_key(key), out.data(), (int)L);
    return out;
  }
  Bytes pub(size_t L) const {
    // The uncompressed form is a byte 04, then x, then y: 65 bytes for P-256. The port's requests
    // carry x || y alone, so the first byte is dropped on return.
    Bytes out(2 * L + 1);
    EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key),
                       POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    return Bytes(out.begin() + 1, out.end());
  }
};

// An OpenSSL key for a raw x || y public key.
EC_KEY* ec_public(const Curve& c, const Bytes& xy) {
  // Returns null when OpenSSL does not accept the point, for example because it is not on the
  // curve. Otherwise the caller owns the key and frees it.
  EC_KEY* k = EC_KEY_new_by_curve_name(c.nid);
  Bytes oct = cat({Bytes{4}, xy});
  EC_POINT* p = EC_POINT_new(EC_KEY_get0_group(k));
  bool ok = EC_POINT_oct2point(EC_KEY_get0_group(k), p, oct.data(), oct.size(), nullptr) &&
            EC_KEY_set_public_key(k, p);
  EC_POINT_free(p);
  if (!ok) {
    EC_KEY_free(k);
    return nullptr;
  }
  return k;
}

bool openssl_verify(const Curve& c, const Bytes& pub, const Bytes& dgst, const Bytes& sig) {
  EC_KEY* k = ec_public(c, pub);
  if (!k) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  // The signature is r || s with c.L bytes each. ECDSA_SIG_set0 takes over both numbers, so
  // freeing s later frees them too.
  ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), (int)c.L, nullptr),
                 BN_bin2bn(sig.data() + c.L, (int)c.L, nullptr));
  int ok = ECDSA_do_verify(dgst.data(), (int)dgst.size(), s, k);
  ECDSA_SIG_free(s);
  EC_KEY_free(k);
  // ECDSA_do_verify gives 1 for a match, 0 for a mismatch and -1 for an error, so only a 1 may
  // count as success.
  return ok == 1;
}

Bytes openssl_sign(const Curve& c, const EcKey& key, const Bytes& dgst) {
  ECDSA_SIG* s = ECDSA_do_sign(dgst.data(), (int)dgst.size(), key.key);
  Bytes out(2 * c.L);
  // Both halves are padded to c.L bytes, so that a short r does not move s out of its place.
  BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), (int)c.L);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + c.L, (int)c.L);
  ECDSA_SIG_free(s);
  return out;
}

Bytes ecdh(const Curve& c, const EcKey& mine, const Bytes& peer_xy) {
  EC_KEY* peer = ec_public(c, peer_xy);
  Bytes out(c.L);
  // Without a derivation function the result is the raw x coordinate of the shared point, c.L
  // bytes, which is what command 81 returns. The peer key must be a valid point of the curve.
  ECDH_compute_key(out.data(), out.size(), EC_KEY_get0_public_key(peer), mine.key, nullptr);
  EC_KEY_free(peer);
  return out;
}

Bytes order(const Curve& c) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(c.nid);
  Bytes n = Bytes(c.L);
  BN_bn2binpad(EC_GROUP_get0_order(g), n.data(), (int)c.L);
  EC_GROUP_free(g);
  return n;
}
Bytes prime(const Curve& c) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(c.nid);
  Bn p;
  // Only the field prime is wanted; the curve's two coefficients are not asked for.
  EC_GROUP_get_curve(g, p.b, nullptr, nullptr, nullptr);
  EC_GROUP_free(g);
  return p.bytes(c.L);
}
Bytes add_small(const Bytes& v, int delta) {
  // Used for values beside a limit, such as n - 2 or n + 1. The result is padded to the length of
  // v, so it must still fit there and must not go below zero.
  Bn a(v);
  if (delta >= 0)
    BN_add_word(a.b, (BN_ULONG)delta);
  else
    BN_sub_word(a.b, (BN_ULONG)-delta);
  return a.bytes(v.size());
}

// An RSA-4096 key with e = 65537.
struct Rsa {
  EVP_PKEY* pkey = nullptr;
  // One test passes 4090 to get a modulus that does not use the top bits of its 512-byte field.
  // Both sizes still fill 512 bytes, since 4090 / 8 rounds up to 512.
  explicit Rsa(int bits = 4096) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_CTX_set_rsa_keygen_bits(c, bits);
    EVP_PKEY_keygen(c, &pkey);
    EVP_PKEY_CTX_free(c);
  }
  ~Rsa() { EVP_PKEY_free(pkey); }
  Bytes modulus() const {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes out(512);
    BN_bn2binpad(n, out.data(), 512);
    BN_free(n);
    return out;
  }
  Bytes pss_sign(const EVP_MD* md, const Bytes& dgst) const {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, md);
    // The salt is as long as the digest: 32 bytes for SHA-256 and 48 for SHA-384. The service
    // accepts signatures made this way.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(c, EVP_MD_size(md));
    Bytes sig(512);
    size_t n = sig.size();
    EXPECT_EQ(EVP_PKEY_sign(c, sig.data(), &n, dgst.data(), dgst.size()), 1);
    EVP_PKEY_CTX_free(c);
    return sig;
  }
  Bytes oaep_decrypt(const Bytes& ct) const {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256());
    Bytes out(512);
    size_t n = out.size();
    // A failed decryption comes back empty, so it compares unequal to any message that has at
    // least one byte.
    if (EVP_PKEY_decrypt(c, out.data(), &n, ct.data(), ct.size()) != 1) n = 0;
    out.resize(n);
    EVP_PKEY_CTX_free(c);
    return out;
  }
};
// Made on first use and then shared by the tests in this process, because generating an RSA-4096
// key is slow. It is kept until the process ends.
const Rsa& rsa_key() {
  static Rsa* k = new Rsa();
  return *k;
}

// The start values describe a request that got no reply: status 1 is not the success value 0, and
// answered stays false until a whole header has been read. The data is what follows that 8-byte
// header.
struct Reply {
  uint32_t cmd = 0;
  int32_t status = 1;
  Bytes data;
  bool answered = false;
};

// --- The fixture -----------------------------------------------------------------

const char* const kClientUuids[] = {"6d6f7276-6174-6800-5a45-4c0000000001",
                                    "7a656c2d-6170-7032-5a45-4c0000000002",
                                    "7a656c2d-6170-7033-5a45-4c0000000003"};

// Each test gets its own simulator, state directory and channel, connected as the first admitted
// client. Requests go out one at a time on chan_: send() is the bare exchange, call() adds the
// checks for an orderly reply, and status_of() keeps just the status. Memory from page() reaches
// the service through map(), whose result is the slot number later requests name.
class CryptoPort : public ::testing::Test {
 protected:
  void SetUp() override { boot(); }
  // The client is released before the simulator it is attached to, and the state directory goes
  // last, when the simulator is gone. The error code argument keeps a failed removal from
  // throwing.
  void TearDown() override {
    for (auto& m : pages_) munmap(m.first, m.second);
    client_.reset();
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(state_dir_, ec);
  }

  // Also called in the middle of a test to start again with another root secret. The state
  // directory stays the same, so the root is the only thing that differs between the two starts.
  void boot(const std::string& root = kRoot) {
    client_.reset();
    sim_.reset();
    std::string prof = profile_text();
    size_t at = prof.find(kRoot);
    if (at != std::string::npos) prof.replace(at, strlen(kRoot), root);
    sim_ = Sim::start({.profile_json = prof, .state_dir = state_dir_});
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kPort));
    attach(0);
  }

  // Attaches as one of the three admitted clients and connects.
  void attach(int which) {
    socsim::Uuid id;
    ASSERT_TRUE(socsim::parse_uuid(kClientUuids[which], &id));
    client_ = sim_->attach(Cpu::kZel, id, "", "crypto-client");
    client_->use();
    chan_ = INVALID_IPC_HANDLE;
    ASSERT_EQ(kipc_connect(&chan_, kPort), 0);
  }

  // The same client on a new channel. Tests use it to see what ends with the old one, such as its
  // slots.
  void reconnect() {
    keslin_close(chan_);
    chan_ = INVALID_IPC_HANDLE;
    ASSERT_EQ(kipc_connect(&chan_, kPort), 0);
  }

  // The old channel does not outlive the app, so the port has to be up again before a new
  // connection is made.
  void restart_app() {
    sim_->restart_app(kApp);
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kPort));
    reconnect();
  }

  // Sends one message (with an optional memory handle) and reads the reply.
  Reply send(const Bytes& msg, handle_t handle = INVALID_IPC_HANDLE) {
    ipc_iovec_t iov = {const_cast<uint8_t*>(msg.data()), msg.size()};
    // The handle's address is passed in both cases; the count before it, 0 or 1, says whether a
    // handle goes with the message.
    ipc_msg_t m = {1, &iov, handle == INVALID_IPC_HANDLE ? 0u : 1u, &handle};
    Reply r;
    long sent = keslin_send_msg(chan_, &m);
    // From here on each early return leaves answered false: the send failed, the wait timed out or
    // ended without a message, or the reply was shorter than its header.
    if (sent < 0) return r;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait(chan_, &ev, 30000) < 0 || !(ev.event & IPC_HANDLE_POLL_MSG)) return r;
    uint8_t buf[600];
    int n = kipc_recv1(chan_, 8, buf, sizeof buf);
    if (n < 8) return r;
    memcpy(&r.cmd, buf, 4);
    memcpy(&r.status, buf + 4, 4);
    r.data.assign(buf + 8, buf + n);
    r.answered = true;
    return r;
  }
  Reply call(uint32_t cmd, const Bytes& body) {
    // Puts the header, a command and a zero word, before the body. A missing reply is a test
    // failure here, so tests that expect silence or need a malformed message use send() instead.
    Reply r = send(cat({le32(cmd), le32(0), body}));
    EXPECT_TRUE(r.answered) << "command " << cmd;
    EXPECT_EQ(r.cmd, cmd | kRsp);
    return r;
  }
  int32_t status_of(uint32_t cmd, const Bytes& body) { return call(cmd, body).status; }

  // True when the service closed the channel.
  bool hung_up() {
    // A time-out, or an event other than a hang-up, gives false.
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    return keslin_wait(chan_, &ev, 30000) >= 0 && (ev.event & IPC_HANDLE_POLL_HUP);
  }

  // Shared memory of `size` bytes (a multiple of the page size).
  uint8_t* page(size_t size = 4096) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Remembered so that TearDown can unmap it. Fresh anonymous pages start out as zeros.
    pages_.emplace_back(p, size);
    return (uint8_t*)p;
  }
  // Maps `mem` into the service; returns the status (the slot number).
  int32_t map(uint8_t* mem, size_t size, uint32_t flags = 3) {
    // The handle itself permits reading and writing in every case. What the service may do is set
    // by the flags in the request: 3 for both, 1 for reading only. That lets tests tell the
    // request's limit from the handle's.
    long h = keslin_memref_create(mem, size, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    EXPECT_GE(h, 0);
    Reply r = send(cat({le32(1), le32(0), words({(uint32_t)size, flags})}), (handle_t)h);
    // The local handle is no longer needed once the reply is in; the slot stays usable for later
    // requests.
    keslin_close((handle_t)h);
    EXPECT_TRUE(r.answered);
    return r.status;
  }

  // The process id and the test name keep runs in parallel, and tests of one run, out of each
  // other's state.
  std::filesystem::path state_dir_ =
      std::filesystem::temp_directory_path() /
      ("dolvane-crypto-" + std::to_string(getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> client_;
  handle_t chan_ = INVALID_IPC_HANDLE;
  std::vector<std::pair<void*, size_t>> pages_;
};

// --- Access and framing ------------------------------------------------------------

TEST_F(CryptoPort, AdmitsItsThreeClientsAndNoOther) {
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(kClientUuids[i]);
    attach(i);
    // Command 90 returns random bytes. It needs no slot or key, so it is a simple proof that a
    // channel is being served.
    Reply r = call(90, le32(16));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data.size(), 16u);
    keslin_close(chan_);
  }
  // kennary's identity, another coprocessor app and the normal world.
  for (const char* other : {"6b656e6e-6172-7900-4b44-4e0000000001",
                            "7a656c2d-6170-7034-5a45-4c0000000004"}) {
    SCOPED_TRACE(other);
    socsim::Uuid id;
    ASSERT_TRUE(socsim::parse_uuid(other, &id));
    client_ = sim_->attach(Cpu::kZel, id, "", "stranger");
    client_->use();
    // A stranger can connect; the service closes the channel afterwards. The refusal therefore
    // shows as a hang-up and not as a failed connect.
    ASSERT_EQ(kipc_connect(&chan_, kPort), 0);
    EXPECT_TRUE(hung_up());
    keslin_close(chan_);
  }
  client_ = sim_->attach_normal_world(Cpu::kZel);
  client_->use();
  // The normal world does not get that far: its connect already fails.
  EXPECT_LT(kipc_connect(&chan_, kPort), 0);
}

// Three channels at a time; a fourth waits until one of them closes.
TEST_F(CryptoPort, ServesAtMostThreeChannels) {
  // Together with chan_ these are four channels. All the connects succeed, so the limit shows only
  // in who gets served.
  handle_t second, third, fourth;
  ASSERT_EQ(kipc_connect(&second, kPort), 0);
  ASSERT_EQ(kipc_connect(&third, kPort), 0);
  ASSERT_EQ(kipc_connect(&fourth, kPort), 0);
  EXPECT_EQ(call(90, le32(4)).status, 0);
  // A whole message by hand, since send() works on chan_: command 90, the zero word, and a request
  // for 4 bytes.
  Bytes rng4 = words({90, 0, 4});
  ASSERT_GE(kipc_send1(fourth, rng4.data(), (uint32_t)rng4.size()), 0);
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  // A time-out here means the request is held back, neither answered nor refused.
  EXPECT_EQ(keslin_wait(fourth, &ev, 300), ERR_TIMED_OUT);
  // Closing the first channel makes room, and the request already waiting on the fourth is
  // answered without being sent again. The fourth then takes the place of chan_.
  keslin_close(chan_);
  chan_ = fourth;
  ASSERT_GE(keslin_wait(fourth, &ev, 30000), 0);
  EXPECT_TRUE(ev.event & IPC_HANDLE_POLL_MSG);
  uint8_t rsp[16];
  // 8 bytes of header and the 4 random bytes.
  EXPECT_EQ(kipc_recv1(fourth, 8, rsp, sizeof rsp), 12);
  keslin_close(second);
  keslin_close(third);
}

TEST_F(CryptoPort, UnknownCommandsAndShortMessages) {
  // Zero, two numbers just past used ones (2 and 110), and the largest value without the reply
  // bit. Each gets a proper reply with -8, and the channel stays open for the next.
  for (uint32_t cmd : {0u, 3u, 111u, 0x7fffffffu}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(status_of(cmd, {}), -8);
  }
  // A message shorter than the header is not answered; the channel closes.
  Reply r = send(le32(90));
  EXPECT_FALSE(r.answered);
  EXPECT_TRUE(hung_up());
}

// --- Shared-memory slots -------------------------------------------------------------

TEST_F(CryptoPort, SlotLifeCycle) {
  uint8_t* mem = page();
  // One piece of memory may be mapped several times; each mapping takes its own slot, numbered
  // from 1.
  for (int32_t slot = 1; slot <= 4; slot++) EXPECT_EQ(map(mem, 4096), slot);
  // All four slots are in use, so a fifth mapping has its own error code, -33.
  EXPECT_EQ(map(mem, 4096), -33);
  EXPECT_EQ(status_of(2, le32(3)), 0);
  // The slot just released is given out again.
  EXPECT_EQ(map(mem, 4096), 3);
  // A number beyond the four slots gives -7, while a real slot that is free gives -8 further down.
  EXPECT_EQ(status_of(2, le32(5)), -7);
  EXPECT_EQ(status_of(2, words({2, 0})), -8);  // payload must be 4 bytes
  // Slot 0 stands for all slots: slot 2 is free afterwards, and the next mapping starts again at
  // 1.
  EXPECT_EQ(status_of(2, le32(0)), 0);
  EXPECT_EQ(status_of(2, le32(2)), -8);  // free now
  EXPECT_EQ(status_of(2, le32(0)), 0);   // nothing mapped: still 0
  EXPECT_EQ(map(mem, 4096), 1);
  EXPECT_EQ(status_of(1, le32(4096)), -8);  // payload below 8 bytes

  // The slots stay across requests and belong to the channel.
  memcpy(mem, "abc", 3);
  // In command 11 the first word is the hash id, and the third to fifth are slot, offset and
  // length: here 3 bytes at offset 0 of slot 1.
  Reply h = call(11, words({1, 0, 1, 0, 3, 0}));
  EXPECT_EQ(h.data, ossl_digest(EVP_sha256(), str("abc", 3)));
  reconnect();
  // The request that worked before now names an unmapped slot, because the new channel starts
  // without any.
  EXPECT_EQ(status_of(11, words({1, 0, 1, 0, 3, 0})), -8);

  // A mapping request without a handle closes the channel (and its slots).
  Reply r = send(cat({le32(1), le32(0), words({4096, 3})}));
  EXPECT_FALSE(r.answered);
  EXPECT_TRUE(hung_up());
}

// --- Hashes and HMAC -------------------------------------------------------------------

TEST_F(CryptoPort, HashOfInlineData) {
  Bytes data = str("The quick brown fox jumps over the lazy dog", 43);
  const EVP_MD* mds[] = {EVP_sha256(), EVP_sha384(), EVP_sha512()};
  for (uint32_t id = 1; id <= 3; id++) {
    SCOPED_TRACE(id);
    // The body is hash id, length, data. Five more bytes follow the stated 43 and must not change
    // the digest.
    Reply r = call(12, cat({words({id, (uint32_t)data.size()}), data, Bytes(5, 0xee)}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, ossl_digest(mds[id - 1], data));  // trailing bytes ignored
  }
  EXPECT_EQ(call(12, words({1, 0})).data, ossl_digest(EVP_sha256(), {}));
  EXPECT_EQ(status_of(12, cat({words({1, 44}), data})), -8);  // longer than present
  // An unknown hash id is -24 in this command but -8 in command 11, so the two codes are checked
  // separately.
  EXPECT_EQ(status_of(12, words({4, 0})), -24);
  EXPECT_EQ(status_of(12, le32(1)), -8);
}

TEST_F(CryptoPort, HashOfSharedMemoryAndInlineBytes) {
  uint8_t* mem = page(65536);
  // The pattern steps through all 256 byte values before it repeats, so reading from a few bytes
  // too early or too late changes the digest.
  for (size_t i = 0; i < 65536; i++) mem[i] = (uint8_t)(i * 7 + 3);
  ASSERT_EQ(map(mem, 65536), 1);
  Bytes extra = str("inline tail", 11);
  Bytes shm(mem + 100, mem + 100 + 3000);
  const EVP_MD* mds[] = {EVP_sha256(), EVP_sha384(), EVP_sha512()};
  for (uint32_t id = 1; id <= 3; id++) {
    SCOPED_TRACE(id);
    // The shared bytes are hashed first and the inline bytes after them. Offset 100 is a multiple
    // of 4 but not of a hash block, and 3000 bytes do not end on a block either.
    Reply r = call(11, cat({words({id, 1, 1, 100, 3000, 0}), extra}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, ossl_digest(mds[id - 1], cat({shm, extra})));
  }
  // Only shared memory, only inline bytes, and nothing at all.
  EXPECT_EQ(call(11, words({1, 0, 1, 0, 65536, 0})).data,
            ossl_digest(EVP_sha256(), Bytes(mem, mem + 65536)));
  // With a shared length of 0 the slot is not looked at: 7 could never be a valid slot number.
  EXPECT_EQ(call(11, cat({words({1, 0, 7, 0, 0, 0}), extra})).data, ossl_digest(EVP_sha256(), extra));
  EXPECT_EQ(call(11, words({1, 0, 0, 0, 0, 0})).data, ossl_digest(EVP_sha256(), {}));

  EXPECT_EQ(status_of(11, words({1, 0, 1, 2, 8, 0})), -8);       // offset not a multiple of 4
  // The offset itself is aligned and inside the slot, but 65532 + 8 = 65540 is more than 65536.
  EXPECT_EQ(status_of(11, words({1, 0, 1, 65532, 8, 0})), -8);   // past the slot
  EXPECT_EQ(status_of(11, words({1, 0, 2, 0, 8, 0})), -8);       // slot not mapped
  EXPECT_EQ(status_of(11, words({4, 0, 1, 0, 8, 0})), -8);       // hash id
  EXPECT_EQ(status_of(11, words({1, 0, 1, 0, 8})), -8);          // short
}

TEST_F(CryptoPort, HashOfPhysicalMemoryWithSecurityDomain) {
  // Aligned to a page and required below to come back as a single physical range, since the
  // request carries only one address and one length.
  alignas(4096) static uint8_t buf[8192];
  for (size_t i = 0; i < sizeof buf; i++) buf[i] = (uint8_t)(i ^ 0x5a);
  keslin_dma_pmem pm;
  ASSERT_EQ(keslin_prepare_dma(buf, sizeof buf, KESLIN_DMA_FLAG_TO_DEVICE, &pm, 1), 1);
  // The 64-bit physical address travels as two words, the low one first.
  uint32_t lo = (uint32_t)pm.paddr, hi = (uint32_t)(pm.paddr >> 32);
  Reply r = call(10, words({lo, hi, 1, 8192, 1}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, ossl_digest(EVP_sha256(), Bytes(buf, buf + 8192)));
  // Starts 16 bytes into the buffer, the smallest step the address check allows, with SHA-512 as
  // id 3. The security domain 0x29 is an unusual value, so finding it in the device state shows
  // that this request put it there.
  r = call(10, words({lo + 16, hi, 3, 4096, 0x29}));
  EXPECT_EQ(r.data, ossl_digest(EVP_sha512(), Bytes(buf + 16, buf + 16 + 4096)));
  EXPECT_NE(sim_->device_state("dev/ssmt").find("last=0x29"), std::string::npos)
      << sim_->device_state("dev/ssmt");

  // The injected status must reach the client as it is, and not be turned into a general error.
  sim_->set_fault("ssmt.status", "-17");
  EXPECT_EQ(status_of(10, words({lo, hi, 1, 64, 5})), -17);
  sim_->clear_fault("ssmt.status");
  // A broken session is reopened for the next request.
  sim_->set_fault("ssmt.fail", "hangup");
  // Which error a broken session gives is left open, so any negative status passes. What counts is
  // that the same request works once the fault is gone.
  EXPECT_LT(status_of(10, words({lo, hi, 1, 64, 5})), 0);
  sim_->clear_fault("ssmt.fail");
  EXPECT_EQ(status_of(10, words({lo, hi, 1, 64, 5})), 0);

  EXPECT_EQ(status_of(10, words({lo, hi, 1, 24, 1})), -8);   // not a multiple of 16
  EXPECT_EQ(status_of(10, words({lo, hi, 1, 0, 1})), -8);
  // Offset 16 was accepted above; 8 breaks the 16-byte alignment of the address.
  EXPECT_EQ(status_of(10, words({lo + 8, hi, 1, 64, 1})), -8);
  EXPECT_EQ(status_of(10, words({lo, hi, 4, 64, 1})), -24);
  // Four words instead of five. This command answers a wrong message size with -32, where most
  // malformed requests in these tests get -8.
  EXPECT_EQ(status_of(10, words({lo, hi, 1, 64})), -32);     // 24-byte message
  keslin_finish_dma(buf, sizeof buf, KESLIN_DMA_FLAG_TO_DEVICE);
}

// What names no memory the engine may read is answered at once with an
// error, and the app and the simulator serve on: no security domain (nothing
// to check the address against) and a range past the top of the address
// space are refused before the engine runs; an address with nothing behind
// it and a length larger than any memory fail as a DMA bus error.
TEST_F(CryptoPort, HashOfPhysicalMemoryRefusesWhatNamesNoMemory) {
  alignas(4096) static uint8_t buf[4096];
  for (size_t i = 0; i < sizeof buf; i++) buf[i] = (uint8_t)(i * 3);
  keslin_dma_pmem pm;
  ASSERT_EQ(keslin_prepare_dma(buf, sizeof buf, KESLIN_DMA_FLAG_TO_DEVICE, &pm, 1), 1);
  const uint32_t lo = (uint32_t)pm.paddr, hi = (uint32_t)(pm.paddr >> 32);
  struct Case {
    const char* what;
    uint32_t lo, hi, len, sd;
    int32_t status;
  };
  // The second case starts 16 bytes below the top of the 64-bit space, so its 32 bytes would wrap
  // round to 0. The last two have an acceptable form and fail only when the engine reads, hence
  // -20 and not -8.
  const Case cases[] = {
      {"security domain 0", lo, hi, 64, 0, -8},
      {"range wraps", 0xfffffff0u, 0xffffffffu, 32, 1, -8},
      {"nothing behind the address", 0, 0x10, 64, 3, -20},
      {"length past the memory", lo, hi, 0xfffffff0u, 4, -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Simulated time, not the wall clock. Staying under one second shows that the bus error ended
    // the wait and not its deadline.
    const int64_t t0 = sim_->now_ns();
    EXPECT_EQ(status_of(10, words({c.lo, c.hi, 1, c.len, c.sd})), c.status);
    EXPECT_LT(sim_->now_ns() - t0, 1'000'000'000) << "waited for the DMA deadline";
    // A good request after each refusal shows that the engine was left ready for use.
    EXPECT_EQ(call(10, words({lo, hi, 1, 4096, 1})).data,
              ossl_digest(EVP_sha256(), Bytes(buf, buf + 4096)));
  }
  EXPECT_EQ(sim_->status(kApp).state, "running");
  keslin_finish_dma(buf, sizeof buf, KESLIN_DMA_FLAG_TO_DEVICE);
}

TEST_F(CryptoPort, HmacWithRawAndKeyManagerKeys) {
  Bytes data = str("message to authenticate", 23);
  // The lengths lie on both sides of SHA-256's 64-byte block. HMAC uses a key of up to 64 bytes as
  // it is and hashes a longer one first, so 64 and 65 take different paths.
  for (size_t key_len : {0u, 5u, 32u, 64u, 65u, 100u}) {
    SCOPED_TRACE(key_len);
    Bytes key(key_len, 0x42);
    // The key is padded to a multiple of 4 but its true length is stated: a 5-byte key takes 8
    // bytes, and the data starts after those.
    Reply r = call(13, cat({words({1, (uint32_t)key_len, 1, (uint32_t)data.size()}), pad4(key), data}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, ossl_hmac(EVP_sha256(), key, data));
  }
  Bytes deriv = str("derivation data", 15);
  // With key type 2 the key bytes are derivation data, and the HMAC key is the 64-byte one the key
  // manager makes from them.
  Reply r = call(13, cat({words({1, 15, 2, (uint32_t)data.size()}), pad4(deriv), data}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, ossl_hmac(EVP_sha256(), km_hash_key(kRoot, deriv), data));

  EXPECT_EQ(status_of(13, cat({words({2, 4, 1, 0}), Bytes(4)})), -24);  // hash id
  EXPECT_EQ(status_of(13, cat({words({1, 4, 3, 0}), Bytes(4)})), -24);  // key type
  EXPECT_EQ(status_of(13, cat({words({1, 8, 1, 0}), Bytes(4)})), -8);   // key past the end
  EXPECT_EQ(status_of(13, cat({words({1, 4, 1, 9}), Bytes(8)})), -8);   // data past the end
  // Rounded up to a multiple of 4, this length becomes 0 in 32 bits. It must not pass as a key
  // that takes no space.
  EXPECT_EQ(status_of(13, cat({words({1, 0xfffffffe, 1, 0}), Bytes(4)})), -8);  // wraps
  EXPECT_EQ(status_of(13, cat({words({1, 3, 2, 0}), Bytes(4)})), -8);  // too little data
  EXPECT_EQ(status_of(13, words({1, 0, 1})), -8);
}

// The key-manager key behind the hardware-bound P-256 key is not for
// clients: with its derivation data and label an HMAC would be the key.
TEST_F(CryptoPort, HmacRefusesTheHardwareKeyDerivationData) {
  // The label is 16 characters and its terminating zero, just as hw_key() uses it when it computes
  // the device key.
  Bytes label = str("ECDH P256 HW KEY", 17);
  // The first byte is the counter of the derivation. A large value such as 200 must be refused as
  // well, since any counter gives a candidate for the key.
  for (uint8_t c : {1, 2, 200}) {
    SCOPED_TRACE(c);
    Bytes deriv(60, 0);
    deriv[0] = c;
    EXPECT_EQ(status_of(13, cat({words({1, 60, 2, 17}), deriv, pad4(label)})), -8);
  }
  Bytes other(60, 0);
  other[0] = 1;
  // One byte that is not zero at the end makes this ordinary derivation data again. The refusal
  // thus depends on the pattern and not on the 60-byte length or the label.
  other[59] = 1;
  EXPECT_EQ(status_of(13, cat({words({1, 60, 2, 17}), other, pad4(label)})), 0);
}

// --- AES-GCM -------------------------------------------------------------------------

// AES-256-GCM decryption by OpenSSL; empty when the tag does not match.
Bytes gcm_open(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& ct,
               const Bytes& tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  int l = 0;
  // Additional data goes in with a null output pointer: it is authenticated but yields no text.
  if (!aad.empty()) EVP_DecryptUpdate(c, nullptr, &l, aad.data(), (int)aad.size());
  Bytes out(ct.size());
  EVP_DecryptUpdate(c, out.data(), &l, ct.data(), (int)ct.size());
  // The expected tag has to be set before the final call, because that call compares it.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, (int)tag.size(), (void*)tag.data());
  bool ok = EVP_DecryptFinal_ex(c, out.data() + l, &l) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? out : Bytes{};
}

Bytes gcm_request(uint32_t cmd, uint32_t key_type, const Bytes& key, uint32_t bits,
                  uint32_t aad_slot, uint32_t aad_off, uint32_t aad_len, uint32_t src_slot,
                  uint32_t src_off, uint32_t text_len, uint32_t dst_slot, uint32_t dst_off,
                  uint32_t dst_size, const Bytes& iv, const Bytes& tag, uint32_t tag_len) {
  // After the 8-byte header come 14 fixed words, then key, IV and tag without padding. tag_len is
  // separate from the tag's real size: encryption states the length it wants and sends no tag, and
  // a test can state a tag it leaves out.
  return cat({le32(cmd), le32(0),
              words({(uint32_t)key.size(), key_type, bits, 12, aad_slot, aad_off, aad_len,
                     src_slot, src_off, text_len, dst_slot, dst_off, dst_size, tag_len}),
              key, iv, tag});
}

// Only the access bits of a mapping request reach the kernel: a client
// cannot turn its memory handle into an I/O window mapping.
TEST_F(CryptoPort, MappingFlagsBeyondAccessAreIgnored) {
  uint8_t* mem = page();
  memcpy(mem, "shared", 6);
  // 0x7 has a bit beyond read and write. The mapping is still made, and the data can be hashed as
  // usual.
  EXPECT_EQ(map(mem, 4096, 0x7), 1);
  EXPECT_EQ(call(11, words({1, 0, 1, 0, 6, 0})).data, ossl_digest(EVP_sha256(), str("shared", 6)));
  // Read-only by request, so no output may go there.
  EXPECT_EQ(map(mem, 4096, 0x5), 2);
  Bytes iv(12, 1), key(32, 2);
  // The handle behind slot 2 permits writing, so this -8 comes from the access asked for in the
  // mapping request.
  EXPECT_EQ(send(gcm_request(30, 1, key, 256, 0, 0, 0, 1, 0, 16, 2, 64, 16, iv, {}, 16)).status, -8);
}

TEST_F(CryptoPort, AesGcmAgreesWithOpenSsl) {
  uint8_t* mem = page();
  ASSERT_EQ(map(mem, 4096), 1);
  Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = hex("cafebabefacedbaddecaf888");
  Bytes pt(77), aad = str("header", 6);
  for (size_t i = 0; i < pt.size(); i++) pt[i] = (uint8_t)i;
  // One slot serves for everything: text at 0, additional data at 1024 and output at 2048. 77
  // bytes are four whole blocks and 13 more, so the partial block is covered too.
  memcpy(mem, pt.data(), pt.size());
  memcpy(mem + 1024, aad.data(), aad.size());

  Reply r = send(gcm_request(30, 1, key, 256, 1, 1024, 6, 1, 0, 77, 1, 2048, 80, iv, {}, 16));
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.data.size(), 16u);
  Bytes ct(mem + 2048, mem + 2048 + 77);

  EXPECT_EQ(gcm_open(key, iv, aad, ct, r.data), pt);

  // Decryption in place, then a flipped tag bit wipes the output.
  Bytes tag = r.data;
  Reply d = send(gcm_request(31, 1, key, 256, 1, 1024, 6, 1, 2048, 77, 1, 2048, 77, iv, tag, 16));
  EXPECT_EQ(d.cmd, 31u | kRsp);
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(d.data.empty());
  EXPECT_EQ(Bytes(mem + 2048, mem + 2048 + 77), pt);
  // The decryption in place has overwritten the ciphertext, so it is put back. The next attempt
  // then fails for its tag alone.
  memcpy(mem + 2048, ct.data(), 77);
  tag[3] ^= 1;
  d = send(gcm_request(31, 1, key, 256, 1, 1024, 6, 1, 2048, 77, 1, 3072, 77, iv, tag, 16));
  EXPECT_EQ(d.status, -1);
  EXPECT_EQ(Bytes(mem + 3072, mem + 3072 + 77), Bytes(77, 0));

  // No tag: status only; no AAD: the AAD slot is not looked at.
  r = send(gcm_request(30, 1, key, 256, 9, 3, 0, 1, 0, 77, 1, 2048, 80, iv, {}, 0));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.data.empty());
}

TEST_F(CryptoPort, AesGcmChecks) {
  uint8_t* mem = page();
  uint8_t* ro = page();
  ASSERT_EQ(map(mem, 4096), 1);
  ASSERT_EQ(map(ro, 4096, 1), 2);
  Bytes key(32, 7), iv(12, 1), tag(16, 0);
  // Each case departs from the valid request at the end of the test in what its name says. For the
  // bad destination, 4090 + 16 = 4106 lies past the 4096-byte slot; the omitted tag states 16
  // bytes and sends none.
  struct Case {
    const char* what;
    Bytes msg;
  } cases[] = {
      {"AES-128", gcm_request(30, 1, key, 128, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"short key", gcm_request(30, 1, Bytes(16, 7), 256, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"key type 0", gcm_request(30, 0, key, 256, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"key type 5", gcm_request(30, 5, key, 256, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"key type 3", gcm_request(30, 3, Bytes(48, 1), 0, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"key type 4", gcm_request(30, 4, key, 0, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"key type 2, 4 bytes", gcm_request(30, 2, Bytes(4, 1), 0, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"tag 17", gcm_request(30, 1, key, 256, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 17)},
      {"AAD 129", gcm_request(30, 1, key, 256, 1, 0, 129, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"short destination", gcm_request(30, 1, key, 256, 0, 0, 0, 1, 0, 16, 1, 64, 15, iv, {}, 16)},
      {"tag omitted", gcm_request(31, 1, key, 256, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"tag 0 decrypt", gcm_request(31, 1, key, 256, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 0)},
      {"bad source", gcm_request(30, 1, key, 256, 0, 0, 0, 3, 0, 16, 1, 64, 16, iv, {}, 16)},
      {"bad destination", gcm_request(30, 1, key, 256, 0, 0, 0, 1, 0, 16, 1, 4090, 16, iv, {}, 16)},
      {"read-only destination", gcm_request(30, 1, key, 256, 0, 0, 0, 1, 0, 16, 2, 0, 16, iv, {}, 16)},
      {"bad AAD", gcm_request(30, 1, key, 256, 4, 0, 8, 1, 0, 16, 1, 64, 16, iv, {}, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = send(c.msg);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.status, -8);
  }
  // A black key is a check failure of the command: its line, and -8 like the
  // others (not the driver's -27, which no client sees).
  EXPECT_NE(sim_->log(kApp).find(": Unsupported key_type 3\n"), std::string::npos)
      << sim_->log(kApp);
  // A raw key of the wrong length and size is refused for its length first.
  size_t seen = sim_->log(kApp).size();
  EXPECT_EQ(send(gcm_request(30, 1, Bytes(16, 7), 128, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16))
                .status,
            -8);
  // Only what was logged since the mark counts, because an earlier case may have left the other
  // message in the log.
  std::string fresh = sim_->log(kApp).substr(seen);
  EXPECT_NE(fresh.find("dolvane-sss: "), std::string::npos) << fresh;
  EXPECT_NE(fresh.find(": Bad key material length 16\n"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("Unsupported AES length"), std::string::npos) << fresh;
  Bytes iv11 = gcm_request(30, 1, key, 256, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16);
  // Byte 20 is the low byte of the IV length: 8 header bytes and three words come before it.
  // gcm_request() has no argument for it.
  iv11[20] = 11;
  EXPECT_EQ(send(iv11).status, -8);
  // Header shorter than the fixed fields.
  EXPECT_EQ(status_of(30, Bytes(52, 0)), -8);
  // The service goes on after every refusal.
  EXPECT_EQ(send(gcm_request(30, 1, key, 256, 0, 0, 0, 1, 0, 16, 1, 64, 16, iv, {}, 16)).status, 0);
}

// A KDN blob's wrapping key is the KDN port's own: GCM under its derivation
// data would open persistent blobs or forge them.
TEST_F(CryptoPort, AesGcmRefusesKdnWrappingInputs) {
  uint8_t* mem = page();
  ASSERT_EQ(map(mem, 4096), 1);
  Bytes iv(12, 1);
  // The form of a wrapping input: 4 zero bytes, the 7-byte label with its terminating zero, 16
  // bytes of 0x33 and 4 more bytes, 31 in all.
  Bytes input = cat({Bytes{0, 0, 0, 0}, str("kdnkey", 7), Bytes(16, 0x33), Bytes{0, 0, 1, 0}});
  ASSERT_EQ(input.size(), 31u);
  for (uint32_t cmd : {30u, 31u}) {
    SCOPED_TRACE(cmd);
    // Decryption carries a tag of full length, so the request is not refused merely for lacking
    // one.
    Bytes tag = cmd == 31 ? Bytes(16, 0) : Bytes{};
    EXPECT_EQ(send(gcm_request(cmd, 2, input, 0, 0, 0, 0, 1, 0, 32, 1, 64, 32, iv, tag, 16)).status,
              -8);
  }
  // Other key-manager keys work, under the model's AES key derivation.
  Bytes mine = str("my own derivation data, 31 byte", 31);
  for (int i = 0; i < 32; i++) mem[i] = (uint8_t)(i * 5);
  // This derivation data is 31 bytes long too, so the refusal above goes by content and not by
  // length.
  Reply r = send(gcm_request(30, 2, mine, 0, 0, 0, 0, 1, 0, 32, 1, 64, 32, iv, {}, 16));
  ASSERT_EQ(r.status, 0);
  // The model's AES keys are an HMAC-SHA-256 under the root, 32 bytes, over a label with its
  // terminating zero and the caller's data. The hash engine's keys use another label and SHA-512,
  // so the same data gives unrelated keys.
  Bytes km_key = ossl_hmac(EVP_sha256(), hex(kRoot), cat({str("aes", 4), mine}));
  EXPECT_EQ(gcm_open(km_key, iv, {}, Bytes(mem + 64, mem + 96), r.data), Bytes(mem, mem + 32));
}

// An accelerator that never finishes ends the app: the wait sleeps on the
// interrupt, and its time-out is fatal.
TEST_F(CryptoPort, StuckAcceleratorEndsTheApp) {
  sim_->set_fault("sss.pka.stuck", "1");
  // Key-pair generation, which needs the accelerator. It is sent without send(), because that
  // would wait for a reply that never comes.
  Bytes msg = cat({words({84, 0})});
  ipc_iovec_t iov = {msg.data(), msg.size()};
  ipc_msg_t m = {1, &iov, 0, nullptr};
  ASSERT_GE(keslin_send_msg(chan_, &m), 0);
  // Moves simulated time on by 200 seconds a round so that the driver's time-out can expire. The
  // 20 ms sleeps give the app real time to react, and 500 rounds limit the loop to about ten
  // seconds of them.
  for (int i = 0; i < 500 && sim_->status(kApp).state == "running"; i++) {
    sim_->step_ns(200'000'000'000LL);
    usleep(20000);
  }
  auto st = sim_->wait_exit(kApp);
  EXPECT_EQ(st.code, 127);
  std::string log = sim_->log(kApp);
  // The exit code alone does not tell which assertion ended the app; the log must name the wait
  // for the accelerator.
  EXPECT_NE(log.find("Assert fail: rc == 0 (wait: sss_wait_for_pka_uirq:"), std::string::npos)
      << log;
}

// --- Key derivation and random numbers -------------------------------------------------

Bytes kdf_request(uint32_t variant, uint32_t L, const Bytes& p1, const Bytes& p2, const Bytes& p3) {
  // The three lengths come first. The first two parts are padded to a multiple of 4 and the last
  // is not, so the message ends exactly with p3. The parts are input key or derivation data, salt,
  // and info.
  return cat({words({variant, L, (uint32_t)p1.size(), (uint32_t)p2.size(), (uint32_t)p3.size()}),
              pad4(p1), pad4(p2), p3});
}

TEST_F(CryptoPort, KeyDerivationVariants) {
  // RFC 5869 test case 1.
  Bytes ikm(22, 0x0b), salt = hex("000102030405060708090a0b0c"), info = hex("f0f1f2f3f4f5f6f7f8f9");
  Bytes okm = hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  Reply r = call(100, kdf_request(1, 42, ikm, salt, info));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, okm);
  // HKDF does not mix the output length into its result, so 40 bytes must be the start of the
  // 42-byte output.
  EXPECT_EQ(call(100, kdf_request(1, 40, ikm, salt, info)).data, Bytes(okm.begin(), okm.begin() + 40));
  // A missing salt has to act like 32 zero bytes, the SHA-256 length. 256 is also the longest
  // output allowed; 257 is refused below.
  EXPECT_EQ(call(100, kdf_request(1, 256, ikm, {}, info)).data,
            hkdf(EVP_sha256(), ikm, Bytes(32, 0), info, 256));
  // A salt of 100 bytes is longer than the 64-byte block, so HMAC has to hash it before using it
  // as a key.
  EXPECT_EQ(call(100, kdf_request(1, 32, ikm, Bytes(100, 9), info)).data,
            hkdf(EVP_sha256(), ikm, Bytes(100, 9), info, 32));
  EXPECT_EQ(call(100, kdf_request(1, 0, ikm, salt, info)).data, Bytes{});
  EXPECT_EQ(status_of(100, kdf_request(1, 257, ikm, salt, info)), -8);

  // Expansion under a key-manager key.
  Bytes deriv = str("kdf derivation", 14);
  // This variant skips extraction and expands straight from the key manager's 64-byte key. 70
  // bytes need three rounds of SHA-256: 32 + 32 + 6.
  r = call(100, kdf_request(2, 70, deriv, {}, info));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, hkdf(EVP_sha256(), km_hash_key(kRoot, deriv), {}, info, 70,
                         EVP_KDF_HKDF_MODE_EXPAND_ONLY));
  EXPECT_EQ(status_of(100, kdf_request(2, 32, Bytes(4, 1), {}, info)), -8);

  // HKDF with SHA-512.
  r = call(100, kdf_request(3, 100, ikm, salt, info));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, hkdf(EVP_sha512(), ikm, salt, info, 100));
  // The longest salt and info this variant takes. One byte more of either, 129 or 64, is refused
  // just below.
  EXPECT_EQ(call(100, kdf_request(3, 48, ikm, Bytes(128, 1), Bytes(63, 2))).data,
            hkdf(EVP_sha512(), ikm, Bytes(128, 1), Bytes(63, 2), 48));
  EXPECT_EQ(status_of(100, kdf_request(3, 48, ikm, salt, Bytes(64, 2))), -8);
  EXPECT_EQ(status_of(100, kdf_request(3, 48, ikm, Bytes(129, 1), info)), -8);
  EXPECT_EQ(status_of(100, kdf_request(3, 257, ikm, salt, info)), -8);

  EXPECT_EQ(status_of(100, kdf_request(4, 32, ikm, salt, info)), -24);
  Bytes cut = kdf_request(1, 32, ikm, salt, info);
  // The info comes last and has no padding, so dropping one byte leaves it shorter than its stated
  // length.
  cut.pop_back();
  EXPECT_EQ(status_of(100, cut), -8);
  EXPECT_EQ(status_of(100, words({1, 32, 0xfffffffd, 0, 0})), -8);  // rounding wraps
  // Four words where the fixed part has five.
  EXPECT_EQ(status_of(100, words({1, 32, 0, 0})), -8);
}

TEST_F(CryptoPort, RandomBytes) {
  Reply a = call(90, le32(256)), b = call(90, le32(256));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data.size(), 256u);
  // Two equal draws of 256 bytes are too unlikely to happen by chance.
  EXPECT_NE(a.data, b.data);
  Reply z = call(90, le32(0));
  EXPECT_EQ(z.status, 0);
  EXPECT_TRUE(z.data.empty());
  EXPECT_EQ(status_of(90, le32(257)), -8);
  // The body must be exactly one word, even if the length in it is acceptable.
  EXPECT_EQ(status_of(90, words({16, 0})), -8);
}

TEST_F(CryptoPort, TrustZoneKeyCommand) {
  // The argument is checked first: 255 is in range and gets the code for something not
  // implemented, while 256 is already refused as invalid. A body of the wrong size has yet another
  // code, -32.
  EXPECT_EQ(status_of(110, words({255, 0})), -27);
  EXPECT_EQ(status_of(110, words({256, 0})), -8);
  EXPECT_EQ(status_of(110, le32(1)), -32);
}

// --- RSA -----------------------------------------------------------------------------

TEST_F(CryptoPort, RsaPssVerification) {
  const Rsa& key = rsa_key();
  uint8_t* mem = page();
  ASSERT_EQ(map(mem, 4096), 1);
  // The modulus goes to offset 0 of slot 1 and the signature to 1024. A request holds hash id, key
  // size, exponent, then slot and offset of each, and the digest inline.
  Bytes n = key.modulus();
  memcpy(mem, n.data(), 512);
  struct {
    uint32_t id;
    const EVP_MD* md;
  } hashes[] = {{1, EVP_sha256()}, {2, EVP_sha384()}};
  for (const auto& h : hashes) {
    SCOPED_TRACE(h.id);
    Bytes dg = ossl_digest(h.md, str("signed image", 12));
    Bytes sig = key.pss_sign(h.md, dg);
    memcpy(mem + 1024, sig.data(), 512);
    Bytes req = cat({words({h.id, 4096, 65537, 1, 0, 1, 1024}), dg});
    EXPECT_EQ(status_of(20, req), 0);
    // One bit of the signature is flipped for a single request and flipped back two lines later,
    // so the checks after it start from a good signature.
    mem[1024 + 300] ^= 0x10;
    // -7 means a well-formed request whose signature does not verify; -8 means the request itself
    // is refused.
    EXPECT_EQ(status_of(20, req), -7);
    mem[1024 + 300] ^= 0x10;
    Bytes other = dg;
    other[0] ^= 1;
    EXPECT_EQ(status_of(20, cat({words({h.id, 4096, 65537, 1, 0, 1, 1024}), other})), -7);
    // An exponent of 3 is allowed but is not this key's, so it fails as a bad signature. 17,
    // further down, is refused as an argument.
    EXPECT_EQ(status_of(20, cat({words({h.id, 4096, 3, 1, 0, 1, 1024}), dg})), -7);
  }
  Bytes dg = ossl_digest(EVP_sha256(), str("x", 1));
  // The signature equal to the modulus; the smaller sizes and SHA-512.
  EXPECT_EQ(status_of(20, cat({words({1, 4096, 65537, 1, 0, 1, 0}), dg})), -7);
  EXPECT_EQ(status_of(20, cat({words({1, 2048, 65537, 1, 0, 1, 1024}), dg})), -8);
  EXPECT_EQ(status_of(20, cat({words({3, 4096, 65537, 1, 0, 1, 1024}), Bytes(64, 1)})), -8);
  EXPECT_EQ(status_of(20, cat({words({1, 1024, 65537, 1, 0, 1, 1024}), dg})), -8);
  EXPECT_EQ(status_of(20, cat({words({1, 4096, 17, 1, 0, 1, 1024}), dg})), -8);
  EXPECT_EQ(status_of(20, cat({words({1, 4096, 65537, 1, 0, 1, 1024}), dg, Bytes(4, 0)})), -8);
  EXPECT_EQ(status_of(20, cat({words({1, 4096, 65537, 1, 0, 1, 3588}), dg})), -8);  // past the slot
  EXPECT_EQ(status_of(20, cat({words({1, 4096, 65537, 2, 0, 1, 1024}), dg})), -8);
  // A modulus with its top byte 0 cannot carry an encoded message.
  mem[0] = 0;
  EXPECT_EQ(status_of(20, cat({words({1, 4096, 65537, 1, 0, 1, 1024}), dg})), -7);
}

// A 4090-bit modulus: the encoded message keeps seven leading zero bits.
TEST_F(CryptoPort, RsaPssWithA4090BitModulus) {
  Rsa key(4090);
  uint8_t* mem = page();
  ASSERT_EQ(map(mem, 4096), 1);
  Bytes n = key.modulus();
  // 511 lower bytes hold 4088 bits, so a 4090-bit number has two bits in its top byte and the byte
  // is 2 or 3.
  ASSERT_EQ(n[0] & 0xfe, 0x02);  // 4090 bits
  memcpy(mem, n.data(), 512);
  Bytes dg = ossl_digest(EVP_sha384(), str("small modulus", 13));
  Bytes sig = key.pss_sign(EVP_sha384(), dg);
  memcpy(mem + 1024, sig.data(), 512);
  // The request still says 4096, the width of the field, although the modulus is six bits shorter.
  EXPECT_EQ(status_of(20, cat({words({2, 4096, 65537, 1, 0, 1, 1024}), dg})), 0);
  mem[1024 + 511] ^= 1;
  EXPECT_EQ(status_of(20, cat({words({2, 4096, 65537, 1, 0, 1, 1024}), dg})), -7);
}

TEST_F(CryptoPort, RsaOaepEncryptionDecryptsWithOpenSsl) {
  const Rsa& key = rsa_key();
  uint8_t* mem = page();
  uint8_t* ro = page();
  ASSERT_EQ(map(mem, 4096), 1);
  ASSERT_EQ(map(ro, 4096, 1), 2);
  Bytes n = key.modulus();
  // 446 is the longest message OAEP with SHA-256 fits into 512 bytes: 512 - 2 * 32 - 2. 447 is
  // refused below.
  for (uint32_t len : {0u, 1u, 100u, 446u}) {
    SCOPED_TRACE(len);
    for (uint32_t i = 0; i < len; i++) mem[i] = (uint8_t)(i + len);
    Bytes req = cat({words({4096, 1, 0, len, 1, 1024, 512}), n});
    // Success is reported as the number of bytes written and not as 0.
    EXPECT_EQ(status_of(40, req), 512);
    // OAEP is randomised, so the ciphertext cannot be compared with one made by OpenSSL.
    // Decrypting it is the check.
    EXPECT_EQ(key.oaep_decrypt(Bytes(mem + 1024, mem + 1536)), Bytes(mem, mem + len));
  }
  EXPECT_EQ(status_of(40, cat({words({4096, 1, 0, 447, 1, 1024, 512}), n})), -8);
  EXPECT_EQ(status_of(40, cat({words({4096, 1, 0, 16, 1, 1024, 511}), n})), -8);
  EXPECT_EQ(status_of(40, cat({words({2048, 1, 0, 16, 1, 1024, 512}), n})), -8);
  EXPECT_EQ(status_of(40, cat({words({4096, 3, 0, 16, 1, 1024, 512}), n})), -8);
  // The destination would end at 3586 + 512 = 4098, two bytes past the slot.
  EXPECT_EQ(status_of(40, cat({words({4096, 1, 0, 16, 1, 3586, 512}), n})), -8);
  EXPECT_EQ(status_of(40, cat({words({4096, 1, 0, 16, 2, 0, 512}), n})), -8);  // read-only
  EXPECT_EQ(status_of(40, cat({words({4096, 1, 0, 16, 1, 1024, 512}), Bytes(n.begin(), n.end() - 1)})), -8);
  EXPECT_EQ(status_of(40, words({4096, 1, 0, 16})), -8);
  // Moduli that cannot be RSA-4096 keys: even, or below 2^4095.
  Bytes even = n;
  even[511] &= 0xfe;
  EXPECT_EQ(status_of(40, cat({words({4096, 1, 0, 16, 1, 1024, 512}), even})), -8);
  Bytes small = n;
  small[0] = 0x7f;
  EXPECT_EQ(status_of(40, cat({words({4096, 1, 0, 16, 1, 1024, 512}), small})), -8);
}

// --- EC keys and ECDH -------------------------------------------------------------------

TEST_F(CryptoPort, PublicKeysOfGivenKeys) {
  for (const Curve* c : {&kP256, &kP384}) {
    SCOPED_TRACE(c->L);
    EcKey k(*c);
    // The third word gives the key length here and is 0 in the requests below; the service accepts
    // both.
    Reply r = call(80, cat({words({c->id, 1, (uint32_t)c->L}), k.priv(c->L)}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, k.pub(c->L));
    Bytes n = order(*c), two(c->L, 0), one(c->L, 0);
    two.back() = 2;
    one.back() = 1;
    EXPECT_EQ(call(80, cat({words({c->id, 1, 0}), two})).data, EcKey(*c, two).pub(c->L));
    // The scalars 1 and n - 1 are refused along with 0 and n, so 2 is the smallest one this
    // command takes. ECDH is wider and does accept n - 1.
    for (const Bytes& bad : {one, add_small(n, -1), n, Bytes(c->L, 0)}) {
      EXPECT_EQ(status_of(80, cat({words({c->id, 1, 0}), bad})), -8);
    }
    EXPECT_EQ(status_of(80, cat({words({c->id, 1, 0}), k.priv(c->L), Bytes(4)})), -8);
  }
  EXPECT_EQ(status_of(80, cat({words({3, 1, 0}), Bytes(32, 1)})), -8);
  EXPECT_EQ(status_of(80, words({1, 3, 0})), -8);
  EXPECT_EQ(status_of(80, words({1, 2, 0, 0})), -8);  // key type 2 takes no key
  // The device's P-384 key can sign, but this command does not give out its public key.
  EXPECT_EQ(status_of(80, words({2, 2, 0})), -27);
  EXPECT_EQ(status_of(80, words({1, 1})), -8);
}

TEST_F(CryptoPort, KeyPairGeneration) {
  Reply a = call(84, {}), b = call(84, {});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.data.size(), 96u);
  // The reply is the 32-byte private scalar followed by x || y, 96 bytes in all.
  Bytes priv(a.data.begin(), a.data.begin() + 32), pub(a.data.begin() + 32, a.data.end());
  // Recomputing the public key from the scalar shows that the two halves belong together.
  EXPECT_EQ(EcKey(kP256, priv).pub(32), pub);
  EXPECT_NE(a.data, b.data);
}

TEST_F(CryptoPort, EcdhAgreesWithOpenSsl) {
  EcKey mine(kP256), peer(kP256);
  // The words are curve, key type and the two key lengths, followed by the peer's public key and
  // the own private key.
  Reply r = call(81, cat({words({1, 1, 64, 32}), peer.pub(32), mine.priv(32)}));
  EXPECT_EQ(r.status, 0);
  // The secret is computed from both ends, so an error in one of the test's own keys would show as
  // well.
  EXPECT_EQ(r.data, ecdh(kP256, peer, mine.pub(32)));
  EXPECT_EQ(r.data, ecdh(kP256, mine, peer.pub(32)));

  // The hardware-bound key against its public key.
  Bytes hw_pub = call(80, words({1, 2, 0})).data;
  ASSERT_EQ(hw_pub.size(), 64u);
  r = call(81, cat({words({1, 2, 64, 0}), peer.pub(32)}));
  EXPECT_EQ(r.status, 0);
  // The test takes the device's private key as unknown here and computes the same secret from the
  // peer's side, with the device's public key.
  EXPECT_EQ(r.data, ecdh(kP256, peer, hw_pub));
}

TEST_F(CryptoPort, EcdhRefusesBadKeys) {
  EcKey peer(kP256), mine(kP256);
  Bytes p = prime(kP256), n = order(kP256);
  Bytes q = peer.pub(32);
  Bytes off_curve = q;
  // Changing the lowest bit of y takes the point off the curve while both coordinates still look
  // ordinary.
  off_curve[63] ^= 1;
  // A coordinate must be below the field prime, so an x equal to p is refused for its range.
  Bytes x_is_p = cat({p, Bytes(q.begin() + 32, q.end())});
  for (const Bytes& bad : {Bytes(64, 0), off_curve, x_is_p}) {
    EXPECT_EQ(status_of(81, cat({words({1, 1, 64, 32}), bad, mine.priv(32)})), -8);
    // The same points against the hardware-bound key: a bad point must not be multiplied with it
    // either.
    EXPECT_EQ(status_of(81, cat({words({1, 2, 64, 0}), bad})), -8);
  }
  // Private keys outside [1, n - 1] give no shared secret.
  for (const Bytes& d : {Bytes(32, 0), n, add_small(n, 1), Bytes(32, 0xff)})
    EXPECT_EQ(status_of(81, cat({words({1, 1, 64, 32}), peer.pub(32), d})), -8);
  // n - 1 is the largest valid scalar and must still work, right beside the refused n.
  EXPECT_EQ(call(81, cat({words({1, 1, 64, 32}), peer.pub(32), add_small(n, -1)})).data,
            ecdh(kP256, EcKey(kP256, add_small(n, -1)), peer.pub(32)));
  // Lengths, curve and key type.
  EXPECT_EQ(status_of(81, cat({words({1, 1, 64, 32}), peer.pub(32)})), -8);
  EXPECT_EQ(status_of(81, cat({words({1, 2, 64, 0}), peer.pub(32), Bytes(32, 1)})), -8);
  EXPECT_EQ(status_of(81, cat({words({2, 1, 64, 32}), peer.pub(32), mine.priv(32)})), -8);
  EXPECT_EQ(status_of(81, cat({words({1, 3, 64, 32}), peer.pub(32), mine.priv(32)})), -8);
  EXPECT_EQ(status_of(81, cat({words({1, 1, 64, 32}), Bytes(60, 1)})), -8);
  // The service still agrees afterwards.
  EXPECT_EQ(call(81, cat({words({1, 1, 64, 32}), peer.pub(32), mine.priv(32)})).data,
            ecdh(kP256, mine, peer.pub(32)));
}

// The hardware-bound key of a curve for a root secret: P-256 hashes its label
// under the key-manager key of counter-only derivation data, P-384 expands
// the counter under the key of its label; the first candidate at most n - 2,
// plus one.
Bytes hw_key(const Curve& c, const std::string& root) {
  // A candidate of at most n - 2, plus one, gives a scalar from 1 to n - 1. Candidates above the
  // limit are skipped and not reduced, so the test has to skip the same ones as the service.
  Bytes nm2 = add_small(order(c), -2);
  for (int ctr = 1; ctr < 255; ctr++) {
    Bytes cand;
    if (c.L == 32) {
      // The counter is the first of 60 bytes and the rest are zeros, the very data command 13
      // refuses to clients.
      Bytes deriv(60, 0);
      deriv[0] = (uint8_t)ctr;
      cand = ossl_hmac(EVP_sha256(), km_hash_key(root, deriv), str("ECDH P256 HW KEY", 17));
    } else {
      // The counter is the first byte of a 63-byte info. The byte 1 added below is HKDF's own
      // block number, so this single HMAC is the first expansion block of 64 bytes, cut to the 48
      // that P-384 needs.
      Bytes info(63, 0);
      info[0] = (uint8_t)ctr;
      cand = ossl_hmac(EVP_sha512(), km_hash_key(root, str("EC P384 HW KEY", 15)), cat({info, Bytes{1}}));
      cand.resize(48);
    }
    Bn a(cand), lim(nm2);
    if (BN_cmp(a.b, lim.b) <= 0) return add_small(cand, 1);
  }
  // Reached only if all 254 candidates were above the limit.
  return {};
}

TEST_F(CryptoPort, HardwareBoundKeysAreStableAndDeviceSpecific) {
  Bytes dg256 = ossl_digest(EVP_sha256(), str("hw", 2)), dg384 = ossl_digest(EVP_sha384(), str("hw", 2));
  Bytes pub = call(80, words({1, 2, 0})).data;
  ASSERT_EQ(pub.size(), 64u);
  EXPECT_EQ(call(80, words({1, 2, 0})).data, pub);
  // Key type 2 names the device key, so no key follows the digest.
  Reply s = call(83, cat({words({1, 1, 2, 0}), dg256}));
  ASSERT_EQ(s.status, 0);
  EXPECT_TRUE(openssl_verify(kP256, pub, dg256, s.data));
  // Both device keys, derived here from the model's root secret as the
  // key manager and the counter rule give them.
  EXPECT_EQ(EcKey(kP256, hw_key(kP256, kRoot)).pub(32), pub);
  Reply s384 = call(83, cat({words({2, 2, 2, 0}), dg384}));
  ASSERT_EQ(s384.status, 0);
  // The public key of this one cannot be asked for, so the signature is checked against the key
  // the test derives itself.
  EXPECT_TRUE(openssl_verify(kP384, EcKey(kP384, hw_key(kP384, kRoot)).pub(48), dg384, s384.data));

  restart_app();
  // The restarted app must arrive at the same key again from the same root.
  EXPECT_EQ(call(80, words({1, 2, 0})).data, pub);

  // Same state directory, different root: a key that stayed the same would not depend on the root
  // secret.
  boot("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  Bytes other = call(80, words({1, 2, 0})).data;
  EXPECT_EQ(other.size(), 64u);
  EXPECT_NE(other, pub);
}

// --- ECDSA ---------------------------------------------------------------------------

TEST_F(CryptoPort, EcdsaSignaturesVerifyWithOpenSsl) {
  for (const Curve* c : {&kP256, &kP384}) {
    SCOPED_TRACE(c->L);
    EcKey k(*c);
    Bytes dg = ossl_digest(c->md, str("to be signed", 12));
    // The words are curve, hash, key type and key length. The hash id equals the curve id because
    // each curve takes only its own digest.
    Bytes req = cat({words({c->id, c->id, 1, (uint32_t)c->L}), dg, k.priv(c->L)});
    Reply a = call(83, req), b = call(83, req);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.data.size(), 2 * c->L);
    EXPECT_TRUE(openssl_verify(*c, k.pub(c->L), dg, a.data));
    EXPECT_TRUE(openssl_verify(*c, k.pub(c->L), dg, b.data));
    // The same digest and key give different signatures, so each signature uses a new nonce. Both
    // must still verify.
    EXPECT_NE(a.data, b.data);
    // And the port verifies its own signature.
    EXPECT_EQ(status_of(85, cat({words({c->id, c->id, 1, 0}), dg, a.data, k.pub(c->L)})), 0);
  }
}

TEST_F(CryptoPort, EcdsaVerifiesOpenSslSignatures) {
  for (const Curve* c : {&kP256, &kP384}) {
    SCOPED_TRACE(c->L);
    EcKey k(*c);
    Bytes dg = ossl_digest(c->md, str("firmware", 8));
    Bytes sig = openssl_sign(*c, k, dg);
    Bytes pub = k.pub(c->L);
    // Shortens the checks below to what varies: digest, signature as r || s, and public key as x
    // || y.
    auto verify = [&](const Bytes& d, const Bytes& s, const Bytes& q) {
      return status_of(85, cat({words({c->id, c->id, 1, 0}), d, s, q}));
    };
    EXPECT_EQ(verify(dg, sig, pub), 0);
    Bytes bad_dg = dg, bad_sig = sig;
    bad_dg[5] ^= 0x80;
    // Index L + 3 lies in s, so this leaves r unchanged.
    bad_sig[c->L + 3] ^= 1;
    EXPECT_EQ(verify(bad_dg, sig, pub), -7);
    EXPECT_EQ(verify(dg, bad_sig, pub), -7);
    EXPECT_EQ(verify(dg, sig, EcKey(*c).pub(c->L)), -7);
    Bytes n = order(*c), zero(c->L, 0);
    Bytes r(sig.begin(), sig.begin() + c->L), s(sig.begin() + c->L, sig.end());
    // Both r and s must be from 1 to n - 1. Each takes the values 0 and n in turn while the other
    // stays good, so neither check can hide behind the other.
    for (const Bytes& bad : {cat({zero, s}), cat({r, zero}), cat({n, s}), cat({r, n})})
      EXPECT_EQ(verify(dg, bad, pub), -7);
    // The generator as the public key.
    EcKey one(*c, cat({Bytes(c->L - 1, 0), Bytes{1}}));
    EXPECT_EQ(verify(dg, sig, one.pub(c->L)), -7);
    // No valid point, yet the answer is -7 as for any signature that does not verify. ECDH answers
    // the same kind of key with -8.
    EXPECT_EQ(verify(dg, sig, Bytes(2 * c->L, 0)), -7);
  }
}

TEST_F(CryptoPort, EcdsaRequestChecks) {
  Bytes d32(32, 1), d48(48, 1), k32(32, 3), k48(48, 3);
  // A verify body is digest, signature and public key. Signature and key together are 128 bytes
  // for P-256 and 192 for P-384, so 129 is one byte too many. Verifying with the device key has a
  // code of its own, -24.
  struct Case {
    const char* what;
    uint32_t cmd;
    Bytes body;
    int32_t status;
  } cases[] = {
      {"sign short", 83, words({1, 1, 1}), -8},
      {"sign P-256 with SHA-384", 83, cat({words({1, 2, 1, 0}), d48, k32}), -8},
      {"sign P-384 with SHA-256", 83, cat({words({2, 1, 1, 0}), d32, k48}), -8},
      {"sign curve 3", 83, cat({words({3, 1, 1, 0}), d32, k32}), -8},
      {"sign key type 3", 83, cat({words({1, 1, 3, 0}), d32, k32}), -8},
      {"sign key type 2 with a key", 83, cat({words({1, 1, 2, 0}), d32, k32}), -8},
      {"sign key missing", 83, cat({words({1, 1, 1, 0}), d32}), -8},
      {"sign P-384 with a 32-byte digest", 83, cat({words({2, 2, 1, 0}), d32, k48}), -8},
      {"verify short", 85, words({1, 1, 1}), -8},
      {"verify curve 3", 85, cat({words({3, 1, 1, 0}), d32, Bytes(128)}), -8},
      {"verify P-256 hash 2", 85, cat({words({1, 2, 1, 0}), d32, Bytes(128)}), -8},
      {"verify P-384 hash 1", 85, cat({words({2, 1, 1, 0}), d48, Bytes(192)}), -8},
      {"verify device key", 85, cat({words({1, 1, 2, 0}), d32, Bytes(128)}), -24},
      {"verify key type 3", 85, cat({words({1, 1, 3, 0}), d32, Bytes(128)}), -8},
      {"verify key 65 bytes", 85, cat({words({1, 1, 1, 0}), d32, Bytes(129)}), -8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status_of(c.cmd, c.body), c.status);
  }
}

// --- P-384 keys from a seed ---------------------------------------------------------

// HKDF-SHA-512 with an empty salt; candidates c = 0, 1, ... as one-byte info;
// the first candidate at most n - 2, plus one.
Bytes p384_from_seed(const Bytes& seed) {
  // HKDF's extraction step: the seed is the message, and the salt, empty here, is the HMAC key.
  Bytes prk = ossl_hmac(EVP_sha512(), {}, seed);
  Bytes nm2 = add_small(order(kP384), -2);
  for (int c = 0; c < 255; c++) {
    // The info is the one-byte candidate number, followed by HKDF's block number 1. The 64-byte
    // result is cut to its first 48 bytes.
    Bytes cand = ossl_hmac(EVP_sha512(), prk, Bytes{(uint8_t)c, 1});
    cand.resize(48);
    Bn a(cand), lim(nm2);
    // The comparison is with n - 2 because one is added afterwards. That keeps the scalar from 1
    // to n - 1.
    if (BN_cmp(a.b, lim.b) <= 0) return add_small(cand, 1);
  }
  return {};
}

TEST_F(CryptoPort, P384KeyFromSeed) {
  Bytes seed = str("a seed of at least 24 bytes, here 40 bytes", 40);
  // Two calls with one seed must agree: unlike key-pair generation, this command uses no
  // randomness in its result.
  Reply a = call(86, cat({words({2, 40}), seed})), b = call(86, cat({words({2, 40}), seed}));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, p384_from_seed(seed));
  EXPECT_EQ(b.data, a.data);
  Bytes s24(seed.begin(), seed.begin() + 24);
  // 24 bytes is the shortest seed taken; 23 is refused in the next line.
  EXPECT_EQ(call(86, cat({words({2, 24}), s24})).data, p384_from_seed(s24));
  EXPECT_EQ(status_of(86, cat({words({2, 23}), Bytes(23, 1)})), -8);
  // Only P-384, curve 2, can be made from a seed.
  EXPECT_EQ(status_of(86, cat({words({1, 24}), Bytes(24, 1)})), -8);
  // The stated length is one byte more than the message holds.
  EXPECT_EQ(status_of(86, cat({words({2, 25}), Bytes(24, 1)})), -8);
  EXPECT_EQ(status_of(86, words({2, 0xfffffff8})), -8);  // 16 + length wraps to 8
}

}  // namespace
