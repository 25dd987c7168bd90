// socctl kdn end to end: boot zel-dolvane and kennary in a private run
// directory and drive the bridge's commands from the command line; blobs
// and secrets checked against the OpenSSL oracle of the KDN tests, secrets
// shown only as fingerprints unless --reveal.

#include <gtest/gtest.h>
#include <cstdio>
#include <string>

#include "fingerprint.h"
#include "test_bytes.h"
#include "test_kdn_oracle.h"
#include "socctl_suite.h"
#include "test_profile.h"

using namespace dolvane_test;
using socsim::kdn::fingerprint;

namespace {

// Goes into persistent_key to derive the wrapping key without the bridge, so it has to equal the
// root secret of the booted SoC; with any other value open_blob could not recover the key.
constexpr char kRoot[] = "d0176a9e5c3b8f2147e6a1c0b9d83f5e2a7c4b1e9f06d3a8c5b2e7f4a1d09c63";
const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using socctl_test::Result;

std::string hex_of(const Bytes& b) { return socsim::kdn::to_hex(b.data(), b.size()); }

// The text after "<field>: " on its line.
std::string field(const std::string& out, const std::string& name) {
  // Takes the first match anywhere in the output, not just at a line start, so a name must not
  // also end an earlier label: "size" would match inside "key size: 32".
  size_t at = out.find(name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  // For "key size: 32\n", at moves from 0 to 10 and the result is "32". Without a final newline
  // the count becomes huge and substr stops at the end of the text.
  return out.substr(at, out.find('\n', at) - at);
}

class SocctlKdn : public socctl_test::SocctlSuite {
 protected:
  // Runs once for the suite, so both tests drive the same booted SoC, and slots and boot value
  // carry over from one command to the next.
  static void SetUpTestSuite() { boot(kennary_test::profile().dump()); }
};

TEST_F(SocctlKdn, WrapsRewrapsAndShowsSecretsAsFingerprints) {
  Bytes key = hex(kKeyHex);
  Result w = run(std::string("kdn wrap --key ") + kKeyHex);
  ASSERT_EQ(w.code, 0) << w.out;
  EXPECT_EQ(field(w.out, "status"), "Ok (0)");
  EXPECT_EQ(field(w.out, "value"), "80");
  EXPECT_EQ(field(w.out, "kind"), "persistent");
  EXPECT_EQ(field(w.out, "key size"), "32");
  Bytes blob = hex(field(w.out, "blob"));
  // The 80 bytes are a 4-byte head, 16 of salt, 12 of IV, 16 of tag and, from offset 48, 32 bytes
  // of ciphertext, as long as the key.
  ASSERT_EQ(blob.size(), 80u);
  EXPECT_EQ(field(w.out, "salt"), hex_of(Bytes(blob.begin() + 4, blob.begin() + 20)));
  EXPECT_EQ(field(w.out, "iv"), hex_of(Bytes(blob.begin() + 20, blob.begin() + 32)));
  EXPECT_EQ(field(w.out, "tag"), hex_of(Bytes(blob.begin() + 32, blob.begin() + 48)));
  EXPECT_EQ(open_blob(blob, persistent_key(kRoot, blob)), key);
  EXPECT_EQ(w.out.find(kKeyHex), std::string::npos);

  Result r = run("kdn rewrap " + hex_of(blob));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(field(r.out, "kind"), "per-boot");
  std::string per_boot = field(r.out, "blob");

  // Unwrap yields a 32-byte value derived from the wrapped key, not the key itself, so the
  // expected secret is computed here with the oracle.
  Bytes secret = kdf(key, kRawCtx, 32);
  Result u = run("kdn unwrap " + per_boot);
  ASSERT_EQ(u.code, 0) << u.out;
  EXPECT_EQ(field(u.out, "value"), "32");
  EXPECT_EQ(field(u.out, "secret"), fingerprint(secret));
  EXPECT_EQ(u.out.find(hex_of(secret)), std::string::npos);
  u = run("kdn unwrap --reveal " + per_boot);
  EXPECT_EQ(field(u.out, "secret"), hex_of(secret));

  // A random key when none is given.
  Result g = run("kdn wrap");
  ASSERT_EQ(g.code, 0) << g.out;
  EXPECT_NE(field(g.out, "blob"), hex_of(blob));
}

TEST_F(SocctlKdn, ProgramsSlotsAndShowsThemInTheDeviceState) {
  Bytes key = hex(kKeyHex);
  std::string per_boot =
      field(run("kdn rewrap " + field(run(std::string("kdn wrap --key ") + kKeyHex).out, "blob")).out,
            "blob");
  Result p = run("kdn program 3 " + per_boot);
  ASSERT_EQ(p.code, 0) << p.out;
  EXPECT_EQ(field(p.out, "value"), "0");
  std::string dev = run("device kdn").out;
  // The slot holds 64 bytes derived with kInlineCtx, a different context from the unwrap secret,
  // so the two fingerprints differ although the wrapped key is the same.
  EXPECT_NE(dev.find("slot 3 cfg=0x00000001 key=" + fingerprint(kdf(key, kInlineCtx, 64))),
            std::string::npos)
      << dev;

  // Rows run in order on one device and depend on each other: "program 3" with this same blob
  // succeeded above, yet must fail after the new boot value and the config changes.
  struct {
    std::string args;
    int code;
    std::string status;
  } cases[] = {
      {"kdn program 15 " + per_boot, 3, "Internal (129)"},
      {"kdn new-boot-value", 0, "Ok (0)"},
      {"kdn clear 3", 0, "Ok (0)"},
      {"kdn set-config 1 0", 3, "Internal (129)"},
      {"kdn set-config 0 0", 0, "Ok (0)"},
      {"kdn program 3 " + per_boot, 3, "Internal (129)"},
      {"kdn set-config 2 0", 0, "Ok (0)"},
      {"kdn rewrap 00", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    if (!c.status.empty()) {
      EXPECT_EQ(field(r.out, "status"), c.status) << r.out;
    }
  }
  dev = run("device kdn").out;
  // Slot 3 was cleared in the table and the later refused program must leave it so: config 0 and
  // 64 zero bytes.
  EXPECT_NE(dev.find("slot 3 cfg=0x00000000 key=" + fingerprint(Bytes(64, 0))), std::string::npos);
}

}  // namespace
