// Over the in-process fake kernel: the crypto client's exact request bytes
// and its reading of replies (a scripted server), the mailbox message
// handling and status mapping, and the DICE mode from fuses, the LCS and the
// system registers. Also runs on the 32-bit build under qemu.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client.h"
#include "fake_bus.h"
#include "fake_keslin.h"
#include "fake_otp.h"
#include "lcs.h"
#include "mbox.h"
#include "otp_con_regs.h"
#include "otp_user.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each word goes out lowest byte first whatever the host's byte order, so words({90, 0, 256}) is
// 5a 00 00 00, 00 00 00 00, 00 01 00 00.
Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes out;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(w >> (8 * i)));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

constexpr handle_t kChan = 5;

// The client runs in the test's own thread, so every reply must be queued before the call that
// reads it, in the order the requests will go out.
class Client : public ::testing::Test {
 protected:
  // Some tests also call reset midway, which empties the record of sent messages and makes sent()
  // count from 0 again.
  void SetUp() override { kfake::reset(); }
  // The server's next reply: header {cmd | 0x80000000, status} and payload.
  void reply(uint32_t cmd, int32_t status, const Bytes& payload = {}) {
    // One event and one message belong to each reply: the client's wait takes the event, its read
    // takes the message.
    kfake::queue_event(kChan, IPC_HANDLE_POLL_MSG);
    // Command 90 comes back as 0x8000005a. The cast keeps the bits of a negative status, so -8
    // travels as 0xfffffff8.
    kfake::queue_msg(kChan, cat({words({cmd | 0x80000000u, (uint32_t)status}), payload}));
  }
  // Returns a copy, indexed by requests since the last reset. A call the client refuses adds no
  // entry, so later indices don't move.
  std::vector<Bytes> sent() { return kfake::state().sent[kChan]; }
};

TEST_F(Client, RandomBytesInChunks) {
  // 600 bytes split into 256 + 256 + 88, as one request carries no more than 256. The three fill
  // values differ, so a chunk written at the wrong offset would show in the final comparison.
  reply(90, 0, fill(256, 1));
  reply(90, 0, fill(256, 2));
  reply(90, 0, fill(88, 3));
  Bytes buf(600);
  ASSERT_EQ(dolvane_get_rng_data(kChan, buf.data(), buf.size()), 0);
  std::vector<Bytes> want = {words({90, 0, 256}), words({90, 0, 256}), words({90, 0, 88})};
  EXPECT_EQ(sent(), want);
  EXPECT_EQ(buf, cat({fill(256, 1), fill(256, 2), fill(88, 3)}));

  kfake::reset();
  // One byte short of the 256 asked for: random data is taken in full or not at all, since the
  // function returns 0 and has no way to report a shorter count.
  reply(90, 0, fill(255, 1));
  EXPECT_EQ(dolvane_get_rng_data(kChan, buf.data(), 256), ERR_BAD_LEN);
  kfake::reset();
  // This reply has no payload, yet the result is ERR_BAD_STATE and not ERR_BAD_LEN: the status is
  // judged before the length.
  reply(90, ERR_BAD_STATE);
  EXPECT_EQ(dolvane_get_rng_data(kChan, buf.data(), 16), ERR_BAD_STATE);
  kfake::reset();
  EXPECT_EQ(dolvane_get_rng_data(kChan, buf.data(), 0), 0);
  EXPECT_TRUE(sent().empty());
}

// HKDF uses the salt as an HMAC key, and HMAC itself first hashes a key longer than the hash's
// block, 64 bytes for SHA-256. Sending the digest of a longer salt therefore gives the same output
// while using less of the inline space.
TEST_F(Client, HkdfSha256HashesALongSalt) {
  const Bytes ikm = fill(5, 0xaa), info = fill(3, 0xcc), out_bytes = fill(42, 0x5e);
  const Bytes digest = fill(32, 0xd1);
  Bytes out(42);
  // 65 bytes: the salt travels as its SHA-256 digest.
  const Bytes salt65 = fill(65, 0xbb);
  // Two replies for a single call: the salt's digest answers command 12, then the derived bytes
  // answer command 100.
  reply(12, 0, digest);
  reply(100, 0, out_bytes);
  ASSERT_EQ(dolvane_hkdf_sha256(kChan, out.data(), out.size(), ikm.data(), ikm.size(),
                                salt65.data(), salt65.size(), info.data(), info.size()),
            0);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[0], cat({words({12, 0, 1, 65}), salt65}));
  // After the hash selector 1 come the output length 42 and the lengths of key material, salt and
  // info. The salt length is the digest's 32, not 65. The lengths count real bytes: the 5-byte key
  // material is declared as 5 and followed by three zero bytes to reach a multiple of four, while
  // the last field, info, gets no fill.
  EXPECT_EQ(sent()[1], cat({words({100, 0, 1, 42, 5, 32, 3}), ikm, fill(3, 0), digest, info}));
  EXPECT_EQ(out, out_bytes);

  // 64 bytes go as they are.
  kfake::reset();
  const Bytes salt64 = fill(64, 0xbb);
  // Only one reply is queued, because a salt of exactly one block needs no digest request.
  reply(100, 0, out_bytes);
  ASSERT_EQ(dolvane_hkdf_sha256(kChan, out.data(), out.size(), ikm.data(), ikm.size(),
                                salt64.data(), salt64.size(), info.data(), info.size()),
            0);
  EXPECT_EQ(sent(), std::vector<Bytes>{cat({words({100, 0, 1, 42, 5, 64, 3}), ikm, fill(3, 0),
                                            salt64, info})});
}

TEST_F(Client, DerivationsAndTheirBounds) {
  Bytes out(32);
  const Bytes key = fill(190, 1), info = fill(64, 2), big = fill(200, 3), info60 = fill(60, 4);
  // Exactly at the inline limit: 190 key bytes + 2 of fill + 64 of info = 256. Without counting
  // the fill it would look like 254.
  reply(100, 0, fill(32, 9));
  EXPECT_EQ(dolvane_hkdf_sha512(kChan, out.data(), 32, key.data(), 190, nullptr, 0, info.data(),
                                64),
            0);
  EXPECT_EQ(sent()[0], cat({words({100, 0, 3, 32, 190, 0, 64}), key, fill(2, 0), info}));
  // 200 + 60 = 260 bytes is over the limit. No reply is queued, and the next request is still
  // found at index 1, so nothing went out.
  EXPECT_EQ(dolvane_hkdf_sha512(kChan, out.data(), 32, big.data(), 200, nullptr, 0,
                                info60.data(), 60),
            ERR_INVALID_ARGS);

  reply(100, 0, fill(32, 9));
  const Bytes label = fill(28, 7);
  EXPECT_EQ(dolvane_kdf_km_expand(kChan, out.data(), 32, label.data(), 28, info.data(), 10), 0);
  // The expansion shares command 100 with HKDF and is told apart by the third word, 2 here against
  // 1 and 3 above. The salt length is 0, and the 28-byte label is already a multiple of four, so
  // info follows it directly.
  EXPECT_EQ(sent()[1], cat({words({100, 0, 2, 32, 28, 0, 10}), label, Bytes(info.begin(),
                                                                             info.begin() + 10)}));
  // A reply of another length than asked is refused.
  reply(100, 0, fill(31, 9));
  EXPECT_EQ(dolvane_kdf_km_expand(kChan, out.data(), 32, label.data(), 28, nullptr, 0),
            ERR_BAD_LEN);
  // Three requests for four calls: the refused one is missing, while the one with the 31-byte
  // reply was sent and failed only on reading.
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(Client, DigestsAndSharedMemory) {
  Bytes out(32);
  reply(12, 0, fill(32, 1));
  // A null pointer is accepted when the length is 0, and the empty digest is still asked of the
  // service. Null with a length of 4 is refused, as the refusal table below shows.
  EXPECT_EQ(dolvane_sha256(kChan, out.data(), 32, nullptr, 0), 0);
  EXPECT_EQ(sent()[0], words({12, 0, 1, 0}));  // 16 bytes

  reply(11, 0, fill(48, 2));
  Bytes out48(48);
  const Bytes extra = words({4096});
  EXPECT_EQ(dolvane_hash_shm_sha384(kChan, out48.data(), 48, 2, 0x200, 0xe00, extra.data(), 4),
            0);
  // The slot, offset and length words (2, 0x200, 0xe00) select slot bytes 0x200 to 0xfff; the four
  // extra bytes come last, after the fixed words.
  EXPECT_EQ(sent()[1], cat({words({11, 0, 2, 1, 2, 0x200, 0xe00, 0}), extra}));

  reply(10, 0, fill(64, 3));
  Bytes out64(64);
  EXPECT_EQ(dolvane_hash_phys_sha512(kChan, out64.data(), 64, 0x80001000, 0, 0x4000, 4), 0);
  // The address goes low word first, then the selector 3 for SHA-512, the length and the security
  // domain.
  EXPECT_EQ(sent()[2], words({10, 0, 0x80001000, 0, 3, 0x4000, 4}));

  // For mapping, a positive status is the result itself, the slot number. Calls that expect data
  // treat a positive status as an error.
  reply(1, 3);
  EXPECT_EQ(dolvane_shm_map(kChan, 42, 4096, DOLVANE_SHM_RO), 3);
  // Only size and flags are in the message bytes; the memory handle 42 is not among them.
  EXPECT_EQ(sent()[3], words({1, 0, 4096, 1}));
  EXPECT_EQ(kfake::calls_of("send_msg").back().args[2], 1);  // the handle travels along
  // Slots start at 1, but the client leaves that check to the service: slot 0 is sent, and the
  // refusal is the service's own status.
  reply(2, ERR_INVALID_ARGS);
  EXPECT_EQ(dolvane_shm_unmap(kChan, 0), ERR_INVALID_ARGS);
  EXPECT_EQ(sent()[4], words({2, 0, 0}));

  reply(20, ERR_NOT_VALID);
  const Bytes dgst = fill(32, 5);
  EXPECT_EQ(dolvane_rsa_verify_shm(kChan, 4096, 65537, 1, 0x200, 1, 0, dgst.data()),
            ERR_NOT_VALID);
  EXPECT_EQ(sent()[5], cat({words({20, 0, 1, 4096, 65537, 1, 0x200, 1, 0}), dgst}));
}

TEST_F(Client, EllipticCurveCalls) {
  Bytes pub(64), pub96(96), sig(96), secret(32);
  const Bytes key = fill(32, 0x11), digest = fill(32, 0x22), digest48 = fill(48, 0x23);
  reply(80, 0, fill(64, 0x33));
  EXPECT_EQ(dolvane_ec_public_key_p256(kChan, pub.data(), 64, key.data(), 32, DOLVANE_KEY_GIVEN),
            0);
  EXPECT_EQ(sent()[0], cat({words({80, 0, 1, 1, 32}), key}));
  // The curve's payload length exactly.
  reply(80, 0, fill(63, 0x33));
  EXPECT_EQ(dolvane_ec_public_key_p256(kChan, pub.data(), 64, nullptr, 0, DOLVANE_KEY_DEVICE),
            ERR_BAD_LEN);
  // A device key is named by type 2 with length 0 and no key bytes after the header.
  EXPECT_EQ(sent()[1], words({80, 0, 1, 2, 0}));

  reply(81, 0, fill(32, 0x44));
  // With no private key the client picks the key type itself, so the request says 2 (device) and a
  // private length of 0 after the public length of 64.
  EXPECT_EQ(dolvane_ecdh_calc_shared_secret(kChan, secret.data(), 32, pub.data(), 64, nullptr, 0),
            0);
  EXPECT_EQ(sent()[2], cat({words({81, 0, 1, 2, 64, 0}), pub}));

  reply(83, 0, fill(64, 0x55));
  // The signature buffer may be larger than needed: 96 bytes are offered, and the result is 64,
  // the P-256 length of r and s.
  EXPECT_EQ(dolvane_ecdsa_sign_sha256(kChan, sig.data(), 96, digest.data(), 32, nullptr, 0,
                                      DOLVANE_KEY_DEVICE, DOLVANE_CURVE_P256),
            64);
  EXPECT_EQ(sent()[3], cat({words({83, 0, 1, 1, 2, 0}), digest}));

  // Verification names the curve's own digest.
  reply(85, 0);
  EXPECT_EQ(dolvane_ecdsa_verify(kChan, digest.data(), 32, sig.data(), 64, pub.data(), 64,
                                 DOLVANE_CURVE_P256),
            0);
  EXPECT_EQ(sent()[4], cat({words({85, 0, 1, 1, 1, 64}), digest, Bytes(sig.begin(), sig.begin() + 64), pub}));
  reply(85, ERR_NOT_VALID);
  EXPECT_EQ(dolvane_ecdsa_verify(kChan, digest48.data(), 48, sig.data(), 96, pub96.data(), 96,
                                 DOLVANE_CURVE_P384),
            ERR_NOT_VALID);
  // The count is asserted before s[5] is read, as an index past the end of the vector would be
  // undefined behaviour.
  std::vector<Bytes> s = sent();
  ASSERT_EQ(s.size(), 6u);
  // Only the six header words are compared. For P-384 both the digest and the curve word become 2,
  // though the caller passed only the curve.
  EXPECT_EQ(Bytes(s[5].begin(), s[5].begin() + 24), words({85, 0, 2, 2, 1, 96}));

  // A data reply with a positive status is a failure, not a length.
  reply(83, 7);
  EXPECT_EQ(dolvane_ecdsa_sign_sha256(kChan, sig.data(), 64, digest.data(), 32, nullptr, 0,
                                      DOLVANE_KEY_DEVICE, DOLVANE_CURVE_P256),
            ERR_GENERIC);
  reply(86, 0, fill(48, 0x66));
  Bytes priv(48);
  const Bytes seed = fill(24, 0x77);
  EXPECT_EQ(dolvane_ec_private_key_from_seed_p384(kChan, priv.data(), 48, seed.data(), 24), 48);
  // Index 7 because the positive-status signing call above was sent too, as request 6.
  EXPECT_EQ(sent()[7], cat({words({86, 0, 2, 24}), seed}));
}

TEST_F(Client, RefusalsSendNothing) {
  Bytes b(600);
  // Inputs and outputs share one zeroed buffer. Its contents don't matter, as each call must stop
  // at its arguments, and 600 bytes cover the longest length used, 257.
  const uint8_t* k = b.data();
  // Most cases miss a limit by little, such as 257 against 256 or 31 against 32. The HKDF case
  // breaks only the sum: 200 + 60 + 1 = 261, with no single field over 256.
  struct Case {
    const char* name;
    std::function<int()> call;
    int rc;
  } cases[] = {
      {"hash over 256", [&] { return dolvane_sha256(kChan, b.data(), 32, k, 257); },
       ERR_INVALID_ARGS},
      {"hash without data", [&] { return dolvane_sha256(kChan, b.data(), 32, nullptr, 4); },
       ERR_INVALID_ARGS},
      {"hash shm extra over 256",
       [&] { return dolvane_hash_shm_sha256(kChan, b.data(), 32, 1, 0, 0, k, 257); },
       ERR_INVALID_ARGS},
      {"hkdf-256 inline over 256",
       [&] { return dolvane_hkdf_sha256(kChan, b.data(), 32, k, 200, k, 60, k, 1); },
       ERR_INVALID_ARGS},
      {"km expand key over 256",
       [&] { return dolvane_kdf_km_expand(kChan, b.data(), 32, k, 257, nullptr, 0); },
       ERR_INVALID_ARGS},
      {"P-384 device public key",
       [&] {
         // Curve and key type are each valid alone; it is the pair that is refused, hence
         // ERR_NOT_SUPPORTED rather than ERR_INVALID_ARGS.
         return dolvane_ec_public_key_p384(kChan, b.data(), 96, nullptr, 0, DOLVANE_KEY_DEVICE);
       },
       ERR_NOT_SUPPORTED},
      {"P-256 key of 31 bytes",
       [&] { return dolvane_ec_public_key_p256(kChan, b.data(), 64, k, 31, DOLVANE_KEY_GIVEN); },
       ERR_INVALID_ARGS},
      {"P-256 out of 96 bytes",
       [&] { return dolvane_ec_public_key_p256(kChan, b.data(), 96, k, 32, DOLVANE_KEY_GIVEN); },
       ERR_INVALID_ARGS},
      {"key reference of 7 bytes",
       [&] { return dolvane_ec_public_key_p256(kChan, b.data(), 64, k, 7, DOLVANE_KEY_HANDLE); },
       ERR_INVALID_ARGS},
      {"key type 3",
       [&] { return dolvane_ec_public_key_p256(kChan, b.data(), 64, k, 32, 3); },
       ERR_INVALID_ARGS},
      {"device key with bytes",
       [&] {
         // A device key has no bytes to pass, so a pointer and length beside that type contradict
         // it and the call is refused rather than the bytes ignored.
         return dolvane_ecdsa_sign_sha256(kChan, b.data(), 64, k, 32, k, 32, DOLVANE_KEY_DEVICE,
                                          DOLVANE_CURVE_P256);
       },
       ERR_INVALID_ARGS},
      {"P-384 signature buffer of 95",
       [&] {
         // A P-384 signature is two 48-byte numbers, 96 bytes, so 95 is one too few.
         return dolvane_ecdsa_sign_sha384(kChan, b.data(), 95, k, 48, k, 48, DOLVANE_KEY_GIVEN,
                                          DOLVANE_CURVE_P384);
       },
       ERR_INVALID_ARGS},
      {"curve 3",
       [&] { return dolvane_ecdsa_verify(kChan, k, 32, k, 64, k, 64, 3); }, ERR_INVALID_ARGS},
      {"private-key length without a key",
       [&] {
         // A null key normally selects the device key. The length of 32 says the caller meant to
         // pass one, so the client doesn't fall back silently.
         return dolvane_ecdh_calc_shared_secret(kChan, b.data(), 32, k, 64, nullptr, 32);
       },
       ERR_INVALID_ARGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset puts the send count back to 0, so the check below speaks for this case alone.
    kfake::reset();
    EXPECT_EQ(c.call(), c.rc);
    EXPECT_EQ(kfake::count_calls("send_msg"), 0);
  }
}

TEST_F(Client, FailedSendOrReadIsReturned) {
  // The send itself fails here, and in the next step the wait after a send that worked. Both
  // errors must reach the caller unchanged, since a negative result is its cue to reopen the
  // channel.
  kfake::script("send_msg", ERR_CHANNEL_CLOSED);
  Bytes out(64);
  EXPECT_EQ(dolvane_ec_public_key_p256(kChan, out.data(), 64, nullptr, 0, DOLVANE_KEY_DEVICE),
            ERR_CHANNEL_CLOSED);
  kfake::script("wait", ERR_CHANNEL_CLOSED);
  EXPECT_EQ(dolvane_shm_unmap(kChan, 1), ERR_CHANNEL_CLOSED);
  // A reply longer than the caller's buffer is refused, not copied.
  reply(80, 0, fill(65, 1));
  EXPECT_EQ(dolvane_ec_public_key_p256(kChan, out.data(), 64, nullptr, 0, DOLVANE_KEY_DEVICE),
            ERR_BAD_LEN);
}

// --- Mailbox messages ---------------------------------------------------------

TEST(Mbox, StatusOfEachResult) {
  // Several results share a status: -17, -28 and -29 all give 2. A positive result, 5, also maps
  // to a failure; 0 alone maps to 0.
  const std::pair<int32_t, uint32_t> table[] = {
      {0, 0},    {-8, 1},   {-17, 2},  {-28, 2},  {-29, 2},  {-33, 3},  {-6, 4},  {-5, 5},
      {-41, 5},  {-42, 6},  {-1, 128}, {-13, 130}, {-31, 131}, {-2, 129}, {-32, 129}, {5, 129},
  };
  for (auto [err, status] : table) EXPECT_EQ(mbox_status_from_err(err), status) << err;
}

// The handler is passed as a plain function, which can't capture test variables, so what it saw is
// kept in these globals.
uint32_t seen_args[13];
uint32_t seen_lead;
int echo_dispatch(uint32_t lead, const mbox_req* req, mbox_rsp* rsp, handle_t*) {
  seen_lead = lead;
  memcpy(seen_args, req->args, sizeof(seen_args));
  rsp->valc = 1;
  rsp->vals[0] = req->argc;
  // Command 0x99 fails after the response has been filled in, which lets the test check that
  // values and a failure status travel together.
  return req->cmd == 0x99 ? ERR_CHECKSUM_FAIL : 0;
}

TEST(Mbox, MessageLengths) {
  // A full message is 16 words, 64 bytes: lead word, command, argument count and 13 arguments.
  // Sixty bytes leave out the last argument; 59 and 65 lie just outside the accepted range.
  for (uint32_t len : {59u, 60u, 64u, 65u}) {
    SCOPED_TRACE(len);
    kfake::reset();
    Bytes msg = words({2, 0x99, 13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    msg.resize(len, 0xee);
    kfake::queue_msg(kChan, msg);
    // Preset to a value other than the expected one, so the check for MBOX_FAILED_READ proves the
    // handler wrote it.
    mbox_failure failure = MBOX_FAILED_SEND;
    int rc = mbox_srv_handle(kChan, echo_dispatch, &failure);
    EXPECT_TRUE(kfake::state().queues[kChan].empty());  // released either way
    if (len < 60 || len > 64) {
      EXPECT_EQ(rc, ERR_BAD_LEN);
      EXPECT_EQ(failure, MBOX_FAILED_READ);
      EXPECT_TRUE(kfake::state().sent[kChan].empty());
      continue;
    }
    // The dispatcher's error isn't the handler's result: it goes to the peer as a status, and
    // handling the message still counts as a success.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(seen_lead, 2u);
    // The count still says 13 in the 60-byte message, so the missing argument must read as 0.
    EXPECT_EQ(seen_args[12], len == 60 ? 0u : 13u);
    // ERR_CHECKSUM_FAIL arrives as status 2, followed by one value, the echoed count 13. The 12
    // unused value words go out as zeros, making every reply 16 + 48 = 64 bytes.
    Bytes want = cat({words({0x99 | 0x80000000u, 2, 1, 13}), Bytes(48, 0)});
    EXPECT_EQ(kfake::state().sent[kChan], std::vector<Bytes>{want});
  }
}

// --- DICE mode ------------------------------------------------------------------

constexpr handle_t kSysregs = 70;

// One answer of "dev/sysregs": a failed connect, a reply status, or a value.
struct Answer {
  bool connect_fails;
  int32_t status;
  uint32_t value;
};
// Each query connects anew (and closing a channel drops what waits on it),
// so every answer gets a channel of its own.
void sysregs_answers(std::initializer_list<Answer> answers) {
  // Static, so handle numbers keep rising from 70 over all calls and no two answers share a
  // channel.
  static handle_t next = kSysregs;
  for (const Answer& a : answers) {
    if (a.connect_fails) {
      // A failed connect gets no handle and no queued reply, as nothing will be read.
      kfake::script("connect", ERR_NOT_FOUND);
      continue;
    }
    handle_t h = next++;
    kfake::script("connect", h);
    kfake::queue_event(h, IPC_HANDLE_POLL_MSG);
    kfake::queue_msg(h, words({0, (uint32_t)a.status, a.value}));
  }
}
const Answer kFail = {true, 0, 0};
Answer value(uint32_t v) { return {false, 0, v}; }
Answer status(int32_t s) { return {false, s, 0}; }

TEST(DiceMode, FromFusesLcsAndSystemRegisters) {
  // cm01 sets bits 0 and 1; cm_all adds bits 5, 6 and 9, giving 0x263. In the table LCS 2 needs
  // just the first two for mode 1, whatever the registers answer, while LCS 3 gets no mode once
  // bit 9 is clear.
  const uint32_t cm01 = 3, cm_all = 3 | 1u << 5 | 1u << 6 | 1u << 9;
  struct Case {
    const char* name;
    Answer lcs;
    uint32_t cm;
    Answer prov, sel;
    uint32_t lcs_seen, mode;
  } cases[] = {
      {"LCS 2", value(2), cm01, value(0), value(7), 2, 1},
      {"LCS 2 without CM bits", value(2), 1, value(1), value(0), 2, 0},
      {"LCS 3, all set", value(3), cm_all, value(1), value(2), 3, 2},
      {"LCS 3, selection 3", value(3), cm_all, value(1), value(3), 3, 0},
      {"LCS 3, provisioning off", value(3), cm_all, value(0x100), value(0), 3, 0},
      {"LCS 3, CM bit 9 clear", value(3), cm01 | 1u << 5 | 1u << 6, value(1), value(0), 3, 0},
      {"LCS 3, provisioning unreadable", value(3), cm_all, status(-1), value(0), 3, 0},
      {"LCS 3, selection unreadable", value(3), cm_all, value(1), status(-1), 3, 0},
      {"LCS 3, sysregs gone for the selection", value(3), cm_all, value(1), kFail, 3, 0},
      {"LCS 1", value(1), cm_all, value(1), value(0), 1, 0},
      // A failed LCS query fails closed.
      {"LCS query refused", status(-8), cm_all, value(1), value(0), 3, 0},
      {"sysregs gone at start-up", kFail, cm_all, value(1), value(0), 3, 0},
  };
  // Declared outside the loop because the fake keeps referring to it: cm1 is changed after install
  // and must still be seen.
  fakeotp::Otp o;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kfake::reset();
    fakebus::reset();
    fakeotp::install(o);
    o.cm1 = c.cm;
    ASSERT_EQ(otp_init(otp::kRwIoId, otp::kWindowSize, otp::kRoIoId, otp::kWindowSize), 0);
    // Only the LCS answer is queued before lcs_init; the provisioning and selection answers
    // follow, in the order get_dice_mode asks for them.
    sysregs_answers({c.lcs});
    lcs_init();
    EXPECT_EQ(get_lcs(), c.lcs_seen);
    sysregs_answers({c.prov, c.sel});
    EXPECT_EQ(get_dice_mode(), c.mode);
    // One connect for the LCS and two for the mode. Both registers are queried in every case, even
    // when the LCS or a failed first query already settles the result, and reading the stored LCS
    // adds no connect.
    EXPECT_EQ(kfake::count_calls("connect"), 3);
  }
}

TEST(DiceMode, SysregsRequestBytesAndAResetAfterAFailedRead) {
  kfake::reset();
  kfake::script("connect", kSysregs);
  kfake::queue_event(kSysregs, IPC_HANDLE_POLL_MSG);
  kfake::queue_msg(kSysregs, words({0, 0, 2}));
  lcs_init();
  EXPECT_EQ(get_lcs(), 2u);
  EXPECT_EQ(kfake::state().sent[kSysregs], std::vector<Bytes>{words({0})});
  EXPECT_EQ(kfake::calls_of("connect")[0].text, "dev/sysregs");
  EXPECT_EQ(kfake::count_calls("close"), 1);

  // A reply of the wrong length: the session is reset and the LCS left closed.
  kfake::reset();
  kfake::script("connect", kSysregs);
  kfake::queue_event(kSysregs, IPC_HANDLE_POLL_MSG);
  // Two words instead of three: the status says success, but the value is missing, so the length
  // check must catch it.
  kfake::queue_msg(kSysregs, words({0, 0}));
  testing::internal::CaptureStderr();
  lcs_init();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed (-32) to read reply"), std::string::npos) << log;
  EXPECT_NE(log.find("reset ipc session"), std::string::npos);
  EXPECT_NE(log.find("Failed (-32) to get LCS state"), std::string::npos);
  EXPECT_EQ(get_lcs(), LCS_PRODUCTION);
  // The second connect is the session reset after the failed read.
  EXPECT_EQ(kfake::count_calls("connect"), 2);
}

}  // namespace
