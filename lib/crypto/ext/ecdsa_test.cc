/*
 * Exercises ECDSA signing, verification, digest truncation and signature conversion against
 * published vectors, freshly generated keys and deliberately broken input. The usual path is
 * message to digest, digest to a fixed-length signature (r then s, each as wide as the group
 * order), and then a check of both the return value and the exact contents of the error queue.
 * That queue is state shared by all the tests, so they empty it before a checked call and drain it
 * after each expected failure. Keys live in owning pointers, while signature objects are freed by
 * hand.
 */
#include "crypto/ecdsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "ec_test_keys.h"
#include "internal/mem_testing.h"

namespace {

using namespace ext_test;

enum Hash { kSha256, kSha384, kSha512 };

// Returns 32, 48 or 64 bytes for SHA-256, SHA-384 and SHA-512. Callers pass the size on, so the
// vector must be exactly as long as the hash.
std::vector<uint8_t> digest(Hash h, const std::string& m) {
  std::vector<uint8_t> out;
  if (h == kSha256) {
    sha256_state s;
    sha256_init(&s);
    sha256_update(&s, m.data(), m.size());
    out.resize(32);
    sha256_final_impl(out.data(), 32, &s);
  } else {
    sha512_state s;
    // SHA-384 runs on the SHA-512 state and update function; only the initial state and the output
    // length differ, so this choice and the resize below must agree.
    h == kSha384 ? sha384_init(&s) : sha512_init(&s);
    sha512_update(&s, m.data(), m.size());
    out.resize(h == kSha384 ? 48 : 64);
    sha512_final_impl(out.data(), out.size(), &s);
  }
  return out;
}

struct Rfc6979Key {
  // Held as a function pointer so that the constant tables can be built without calling it; the
  // group is fetched when the test runs.
  const ec_group* (*group)();
  const char* ux;
  const char* uy;
};

const Rfc6979Key kP256Key = {
    ec_group_p256, "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6",
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299"};
const Rfc6979Key kP384Key = {
    ec_group_p384,
    "ec3a4e415b4e19a4568618029f427fa5da9a8bc4ae92e02e06aae5286b300c64def8f0ea9055866064a254515480bc13",
    "8015d9b72d7d57244ea8ef9ac0c621896708a59367f9dfb9f54ca84b3f1c9db1288b231c3ae0d4fe7344fd2533264720"};

// One known answer. r and s are big-endian hex padded to the full width of the order, because the
// test joins them as text: for P-256, 64 + 64 digits become a 64-byte signature.
struct Rfc6979Sig {
  const char* name;
  const Rfc6979Key* key;
  Hash hash;
  const char* msg;
  const char* r;
  const char* s;
};

// RFC 6979 appendix A.2.5 (P-256) and A.2.6 (P-384).
const Rfc6979Sig kRfc6979[] = {
    {"P-256 SHA-256 sample", &kP256Key, kSha256, "sample",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"P-256 SHA-256 test", &kP256Key, kSha256, "test",
     "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    {"P-256 SHA-384 sample", &kP256Key, kSha384, "sample",
     "0eafea039b20e9b42309fb1d89e213057cbf973dc0cfc8f129edddc800ef7719",
     "4861f0491e6998b9455193e34e7b0d284ddd7149a74b95b9261f13abde940954"},
    {"P-256 SHA-512 sample", &kP256Key, kSha512, "sample",
     "8496a60b5e9b47c825488827e0495b0e3fa109ec4568fd3f8d1097678eb97f00",
     "2362ab1adbe2b8adf9cb9edab740ea6049c028114f2460f96554f61fae3302fe"},
    {"P-384 SHA-256 sample", &kP384Key, kSha256, "sample",
     "21b13d1e013c7fa1392d03c5f99af8b30c570c6f98d4ea8e354b63a21d3daa33bde1e888e63355d92fa2b3c36d8fb2cd",
     "f3aa443fb107745bf4bd77cb3891674632068a10ca67e3d45db2266fa7d1feebefdc63eccd1ac42ec0cb8668a4fa0ab0"},
    {"P-384 SHA-384 sample", &kP384Key, kSha384, "sample",
     "94edbb92a5ecb8aad4736e56c691916b3f88140666ce9fa73d64c4ea95ad133c81a648152e44acf96e36dd1e80fabe46",
     "99ef4aeb15f178cea1fe40db2603138f130e740a19624526203b6351d0a3a94fa329c145786e679e7b82c71a38628ac8"},
    {"P-384 SHA-384 test", &kP384Key, kSha384, "test",
     "8203b63d3c853e8d77227fb377bcf7b7b772e97892a80f36ab775d509d7a5feb0542a7f0812998da8f1dd3ca3cf023db",
     "ddd0760448d42d8a43af45af836fce4de8be06b485e9b61b827c2f13173923e06a739f040649a667bf3b828246baa5a5"},
    {"P-384 SHA-512 sample", &kP384Key, kSha512, "sample",
     "ed0959d5880ab2d869ae7f6c2915c6d60f96507f9cb3e047c0046861da4a799cfe30f35cc900056d7c99cd7882433709",
     "512c8cceee3890a84058ce1e22dbc2198f42323ce8aca9135329f03c068e5112dc7cc3ef3446defceb01a45c2667fdd5"},
};

// The vectors are used for verification only. Signing here draws fresh nonces, so it could not
// reproduce these deterministic signatures.
TEST(Ecdsa, VerifiesRfc6979Signatures) {
  for (const auto& v : kRfc6979) {
    SCOPED_TRACE(v.name);
    KeyPtr key = key_from_public(v.key->group(), v.key->ux, v.key->uy);
    // The table crosses hash and curve sizes on purpose: SHA-512 on P-256 gives 64 bytes for a
    // 32-byte order, and SHA-256 on P-384 gives 32 bytes for a 48-byte one.
    const auto d = digest(v.hash, v.msg);
    auto sig = hex(std::string(v.r) + v.s);
    error_queue_clear();
    EXPECT_EQ(ecdsa_verify_digest(d.data(), d.size(), sig.data(), sig.size(), key.get()), 1);
    EXPECT_EQ(error_queue_get(), 0u);
    // The same signature through the signature object.
    ecdsa_signature* obj = ecdsa_signature_from_fixed_bytes(key.get(), sig.data(), sig.size());
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(ecdsa_verify_signature(d.data(), d.size(), obj, key.get()), 1);
    ecdsa_signature_free(obj);
    // The signature of the other message does not verify.
    const auto other = digest(v.hash, std::string(v.msg) + "!");
    EXPECT_EQ(ecdsa_verify_digest(other.data(), other.size(), sig.data(), sig.size(), key.get()), 0);
    // Comparing the whole drained queue also catches surplus errors, and leaves it empty for the
    // next vector.
    EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 100)});
  }
}

struct Curve {
  const char* name;
  const ec_group* (*group)();
  // Twice the byte length of the order: 521 bits round up to 66 bytes, so P-521 needs 132.
  size_t sig_len;
};
const Curve kCurves[] = {
    {"P-224", ec_group_p224, 56},
    {"P-256", ec_group_p256, 64},
    {"P-384", ec_group_p384, 96},
    {"P-521", ec_group_p521, 132},
};

TEST(Ecdsa, SignThenVerifyOnEveryCurve) {
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.name);
    const ec_group* group = c.group();
    KeyPtr key = new_key(group);
    ASSERT_EQ(ec_key_generate(key.get()), 1);
    const auto d = digest(kSha512, c.name);
    // 132 bytes is the largest sig_len in the table, so one buffer size serves each curve. The
    // capacity goes in as sizeof and the real length comes back through len1 and len2.
    uint8_t sig1[132], sig2[132];
    size_t len1 = 0, len2 = 0;
    ASSERT_EQ(ecdsa_sign_digest(d.data(), d.size(), sig1, &len1, sizeof(sig1), key.get()), 1);
    ASSERT_EQ(ecdsa_sign_digest(d.data(), d.size(), sig2, &len2, sizeof(sig2), key.get()), 1);
    EXPECT_EQ(len1, c.sig_len);
    EXPECT_EQ(len2, c.sig_len);
    EXPECT_NE(std::memcmp(sig1, sig2, len1), 0);  // fresh nonces
    EXPECT_EQ(ecdsa_verify_digest(d.data(), d.size(), sig1, len1, key.get()), 1);
    EXPECT_EQ(ecdsa_verify_digest(d.data(), d.size(), sig2, len2, key.get()), 1);
    // Digests shorter than the order are used whole.
    const auto short_d = digest(kSha256, c.name);
    // With 32 bytes, P-384 and P-521 see a digest shorter than their order, P-256 an exact fit,
    // and P-224 one that is still 4 bytes too long.
    ASSERT_EQ(ecdsa_sign_digest(short_d.data(), short_d.size(), sig1, &len1, sizeof(sig1), key.get()), 1);
    EXPECT_EQ(ecdsa_verify_digest(short_d.data(), short_d.size(), sig1, len1, key.get()), 1);
  }
}

TEST(Ecdsa, RejectsMalformedSignatures) {
  const ec_group* group = ec_group_p384();
  KeyPtr key = new_key(group);
  ASSERT_EQ(ec_key_generate(key.get()), 1);
  const auto d = digest(kSha384, "message");
  // The valid baseline that the cases below are derived from: r in bytes 0 to 47, s in bytes 48 to
  // 95.
  std::vector<uint8_t> good(96);
  size_t len = 0;
  ASSERT_EQ(ecdsa_sign_digest(d.data(), d.size(), good.data(), &len, good.size(), key.get()), 1);

  std::vector<uint8_t> n(48);
  // Six 64-bit words make the 48 bytes of the P-384 order. As n itself is the smallest value out
  // of range at the top, it tests the boundary exactly.
  bn_words_to_big_endian(n.data(), 48, EC_GROUP_get0_order(group)->words, 6);
  // Works on a copy of the good signature and replaces r alone, so a refusal can only come from r.
  // The argument must be 48 bytes long, or it would spill into s.
  auto with_r = [&](std::vector<uint8_t> r) {
    std::vector<uint8_t> s = good;
    std::copy(r.begin(), r.end(), s.begin());
    return s;
  };
  auto with_s = [&](std::vector<uint8_t> v) {
    std::vector<uint8_t> s = good;
    std::copy(v.begin(), v.end(), s.begin() + 48);
    return s;
  };
  std::vector<uint8_t> all_ff(48, 0xff), zero(48, 0);
  auto flipped = good;
  // Byte 70 is byte 22 of s, far enough from its leading bytes that s stays in range in practice.
  // The case therefore tests the equation and not the range check.
  flipped[70] ^= 0x10;
  auto flipped_digest = d;
  flipped_digest[0] ^= 1;

  struct Case {
    const char* name;
    std::vector<uint8_t> sig;
    std::vector<uint8_t> digest;
    // The full expected queue, in order. Values at or above n leave two entries, while zero, a
    // wrong length and a plain mismatch leave one.
    std::vector<uint32_t> errors;
  } cases[] = {
      {"r = 0", with_r(zero), d, {pack(26, 100)}},
      {"s = 0", with_s(zero), d, {pack(26, 100)}},
      {"r = n", with_r(n), d, {pack(15, 133), pack(26, 100)}},
      {"s = 2^384 - 1", with_s(all_ff), d, {pack(15, 133), pack(26, 100)}},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), d, {pack(26, 100)}},
      {"one byte long", [&] { auto s = good; s.push_back(0); return s; }(), d, {pack(26, 100)}},
      {"flipped signature bit", flipped, d, {pack(26, 100)}},
      {"flipped digest bit", good, flipped_digest, {pack(26, 100)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_queue_clear();
    EXPECT_EQ(ecdsa_verify_digest(c.digest.data(), c.digest.size(), c.sig.data(), c.sig.size(),
                                  key.get()),
              0);
    EXPECT_EQ(drain_errors(), c.errors);
  }
}

TEST(Ecdsa, SigningAndVerifyingRefuseIncompleteKeys) {
  const ec_group* group = ec_group_p384();
  const auto d = digest(kSha384, "m");
  uint8_t sig[132];
  size_t len = 0;
  error_queue_clear();

  // This key has a group but neither a private scalar nor a public point, so signing and verifying
  // each fail for their own missing half.
  KeyPtr no_scalar = new_key(group);
  EXPECT_EQ(ecdsa_sign_digest(d.data(), d.size(), sig, &len, sizeof(sig), no_scalar.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 67)});
  // 96 is the correct length for P-384, which rules out the length as the reason for the refusal.
  EXPECT_EQ(ecdsa_verify_digest(d.data(), d.size(), sig, 96, no_scalar.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 101)});

  KeyPtr key = new_key(group);
  ASSERT_EQ(ec_key_generate(key.get()), 1);
  // The key is complete from here on, so each following call has exactly one thing wrong with it.
  EXPECT_EQ(ecdsa_verify_digest(d.data(), d.size(), nullptr, 96, key.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 101)});
  EXPECT_EQ(ecdsa_verify_digest(d.data(), d.size(), sig, 96, nullptr), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 101)});
  EXPECT_EQ(ecdsa_sign_digest(d.data(), d.size(), sig, &len, sizeof(sig), nullptr), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 67)});

  // A key whose method signs by itself is refused.
  static const ec_key_method kOwnSigner = {1, [] { return 1; }};
  key->method = &kOwnSigner;
  EXPECT_EQ(ecdsa_sign_digest(d.data(), d.size(), sig, &len, sizeof(sig), key.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 103)});
  // Must be reset before the next check, which would otherwise meet the method refusal and not the
  // buffer size error.
  key->method = nullptr;

  // An output buffer one byte too small.
  std::memset(sig, 0xa5, sizeof(sig));
  EXPECT_EQ(ecdsa_sign_digest(d.data(), d.size(), sig, &len, 95, key.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 100)});
  EXPECT_EQ(sig[0], 0xa5);
}

TEST(Ecdsa, DigestToScalarTakesTheLeftmostBits) {
  std::vector<uint8_t> d(66);
  // Bytes run from 0x80 to 0xc1, all different, so a digest cut or shifted at the wrong place
  // gives a visibly different scalar.
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(0x80 + i);
  struct Case {
    const char* name;
    const ec_group* group;
    size_t digest_len;
    std::vector<uint8_t> want;  // big-endian, bytes(n) long
  };
  // P-384 with a 64-byte digest: the first 48 bytes.
  std::vector<uint8_t> p384_want(d.begin(), d.begin() + 48);
  // P-521 with 66 bytes: the 528-bit value shifted right by 7.
  std::vector<uint8_t> p521_want(66, 0);
  {
    unsigned carry = 0;
    for (size_t i = 0; i < 66; i++) {
      // Each output byte joins the low 7 bits of the previous input byte to the top bit of this
      // one. Input 80 81 82 83 gives 01 01 03 05.
      p521_want[i] = static_cast<uint8_t>((carry << 1) | (d[i] >> 7));
      carry = d[i] & 0x7f;
    }
  }
  // P-256 with a 20-byte digest: the whole digest, left-padded.
  std::vector<uint8_t> p256_want(32, 0);
  // Offset 12 is 32 - 20, which keeps the digest's value unchanged as a 32-byte big-endian number.
  std::copy(d.begin(), d.begin() + 20, p256_want.begin() + 12);
  Case cases[] = {
      {"P-384, 64 bytes", ec_group_p384(), 64, p384_want},
      {"P-521, 66 bytes", ec_group_p521(), 66, p521_want},
      {"P-256, 20 bytes", ec_group_p256(), 20, p256_want},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ec_scalar e;
    ecdsa_digest_to_scalar(c.group, &e, d.data(), c.digest_len);
    uint8_t out[66];
    size_t len = 0;
    ec_scalar_encode(c.group, out, &len, &e);
    ASSERT_EQ(len, c.want.size());
    // Values not below n come back reduced once.
    std::vector<uint8_t> got(out, out + len);
    std::vector<uint8_t> n(len);
    bn_words_to_big_endian(n.data(), len, EC_GROUP_get0_order(c.group)->words,
                           static_cast<size_t>(EC_GROUP_get0_order(c.group)->width));
    std::vector<uint8_t> want = c.want;
    // Vectors compare lexicographically, which equals numeric order here because both are
    // big-endian and len bytes long.
    if (want >= n) {
      // want - n, big-endian.
      int borrow = 0;
      for (size_t i = len; i-- > 0;) {
        // Works from the last byte up. For example, 0x10 - 0x20 gives v = -16, which stores 0xf0
        // and borrows 1 from the next byte.
        const int v = want[i] - n[i] - borrow;
        borrow = v < 0;
        want[i] = static_cast<uint8_t>(v);
      }
    }
    EXPECT_EQ(to_hex(got), to_hex(want));
  }
}

TEST(Ecdsa, SignatureConversions) {
  const ec_group* group = ec_group_p384();
  KeyPtr key = new_key(group);
  std::vector<uint8_t> fixed(96);
  // Bytes 1 to 96 are all different, so swapped halves or reversed byte order would show in the
  // round trip. The key needs only its group for this.
  for (size_t i = 0; i < fixed.size(); i++) fixed[i] = static_cast<uint8_t>(i + 1);
  error_queue_clear();
  ecdsa_signature* sig = ecdsa_signature_from_fixed_bytes(key.get(), fixed.data(), 96);
  ASSERT_NE(sig, nullptr);
  uint8_t out[ECDSA_MAX_FIXED_LEN];
  size_t len = 0;
  ASSERT_EQ(ecdsa_signature_to_fixed_bytes(key.get(), out, &len, sig), 1);
  EXPECT_EQ(len, 96u);
  EXPECT_EQ(to_hex(out, len), to_hex(fixed));

  EXPECT_EQ(ecdsa_signature_from_fixed_bytes(key.get(), fixed.data(), 95), nullptr);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 100)});

  // r one byte longer than bytes(n): refused in the conversion, before any
  // arithmetic.
  std::vector<uint8_t> r49(49, 0x01);
  // Overwrites r inside the existing object, which still owns it, to reach a state that the
  // fixed-length parser cannot produce.
  ASSERT_NE(BN_bin2bn(r49.data(), r49.size(), sig->r), nullptr);
  EXPECT_EQ(ecdsa_signature_to_fixed_bytes(key.get(), out, &len, sig), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 100)});
  uint8_t dg[48] = {0};
  // This key has no public point, yet the expected error is the one for a bad signature and not
  // the one for an incomplete key: the conversion is checked first.
  EXPECT_EQ(ecdsa_verify_signature(dg, sizeof(dg), sig, key.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 100)});
  ecdsa_signature_free(sig);

  // Without a group there is no order to measure the length against, so even 96 bytes are refused.
  KeyPtr no_group(ec_key_new());
  EXPECT_EQ(ecdsa_signature_from_fixed_bytes(no_group.get(), fixed.data(), 96), nullptr);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 67)});
}

// Every allocation that can fail, failed in turn: the calls report failure,
// free what they made (the sanitizer build checks for leaks) and leave the
// key as it was.
TEST(Ecdsa, AllocationFailuresLeaveNothingBehind) {
  const ec_group* group = ec_group_p384();
  KeyPtr key = key_from_private(group, hex("0123456789"));
  std::vector<uint8_t> fixed(96, 0x11);
  BnPtr d = bn_from_hex("02");
  ec_wrapped_scalar* before = key->private_key;
  for (long allowed = 0; allowed < 4; allowed++) {
    SCOPED_TRACE(allowed);
    // Both calls below draw on the same allowance, so raising it moves the failure from the first
    // call into the second.
    flx_mem_testing_fail_after(allowed);
    ecdsa_signature* sig = ecdsa_signature_from_fixed_bytes(key.get(), fixed.data(), fixed.size());
    const int set = ec_key_set_private_bn(key.get(), d.get());
    // Injection is switched off before the checks and the cleanup, so that it affects only the two
    // calls under test.
    flx_mem_testing_fail_after(-1);
    // A non-null result must be complete; an object with only one of its two numbers would be a
    // half-finished success.
    if (sig != nullptr) {
      EXPECT_NE(sig->r, nullptr);
      EXPECT_NE(sig->s, nullptr);
    }
    ecdsa_signature_free(sig);
    // Once the new scalar is in place the comparison with the old pointer no longer applies, and
    // larger allowances have nothing left to fail.
    if (set) break;
    EXPECT_EQ(key->private_key, before);
  }
  // The forced failures may have queued errors, which must not leak into a later test.
  error_queue_clear();
}

}  // namespace
