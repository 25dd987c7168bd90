// socctl iecs seal|open and socctl keybox unwrap against a booted SoC, with
// the independent implementation on the other side: the cryptogram socctl
// prints opens in Python, and a cleartext or keybox body shows only as its
// fingerprint.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fingerprint.h"
#include "iecs_test_util.h"
#include "socctl_suite.h"
#include "socsim/client.h"
#include "test_fragments.h"

using namespace iecs_test;

namespace {

// R receives and S sends or signs in the test below. Their public keys come from the oracle at run
// time, so a private key can be changed here with no other edit.
constexpr char kPrivR[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr char kPrivS[] = "0f56db78ca460b055c500064824bed999a25aaf48ebb519ac201537b85479813";

// SetUpTestSuite runs once before the first test, so the tests of this suite share one booted SoC
// and whatever state earlier commands left in it.
class CryptSocctl : public socctl_test::SocctlSuite {
 protected:
  static void SetUpTestSuite() {
    boot(delivery_test::fragments(
        {"zel-dolvane.json", "kennary.json", "qiv.json", "morvath.json", "morvath-hw.json",
         "sternwold.json", "zelproxy.json", "dolvane.json", "dolvane-hw.json",
         "dolvane-crypt.json"},
        {"morvath", "zelproxy", "dolvane", "sternwold"}));
    // Every IECS request reaches morvath on the coprocessor.
    auto sim = socsim::client::Sim::connect(std::filesystem::path(run_dir_) / "ctl" / "control.sock");
    // The two ports belong to different processors and come up independently, so both are awaited;
    // a command sent after only the first wait could find morvath not yet listening.
    ASSERT_TRUE(sim->wait_port(socsim::Cpu::kMain, "com.ostrell.keslin.hwiecs", 30000));
    ASSERT_TRUE(sim->wait_port(socsim::Cpu::kZel, "com.ostrell.zel.otp", 30000));
  }
};

// Returns the rest of the first line holding "name: ", or "" when there is none. For "output: a
// b\n" and "output", at is 0 and end is 11, so 3 characters from index 8 give "a b". Without a
// final newline the count becomes huge and substr cuts it at the end of the text.
std::string field(const std::string& out, const std::string& name) {
  size_t at = out.find(name + ": ");
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  return out.substr(at + name.size() + 2, end - at - name.size() - 2);
}

TEST_F(CryptSocctl, SealOpenAndUnwrapDecoded) {
  std::string pub_r = oracle({"pub", kPrivR}), pub_s = oracle({"pub", kPrivS});
  std::string clear = "5365637265742074657874";
  socctl_test::Result r =
      run("iecs seal " + clear + " --to " + pub_r + " --key " + std::string(kPrivS));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("status: 0 (ok)"), std::string::npos) << r.out;
  // The cryptogram is the third piece of the output line; at() throws, and so fails the test, when
  // the line is missing or shorter.
  std::string cg = split(field(r.out, "output")).at(2);
  EXPECT_EQ(oracle({"open", kPrivR, pub_s, cg}), clear);

  r = run("iecs open " + cg + " --key " + std::string(kPrivR) + " --from " + pub_s);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(socsim::kdn::fingerprint(from_hex(clear))), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(clear), std::string::npos);
  // The same cryptogram and receiver key, but R named as the sender although S sealed it: the
  // refusal must show in the exit code as well as in the printed status.
  r = run("iecs open " + cg + " --key " + std::string(kPrivR) + " --from " + pub_r);
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.out.find("status: 1 (invalid)"), std::string::npos) << r.out;

  std::string body = "000102030405060708090a0b0c0d0e0f1011";
  std::string path = run_dir_ + "/box.bin";
  {
    auto box = from_hex(oracle({"keybox", pub_r, kPrivS, body}));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before socctl reads it.
    std::ofstream(path, std::ios::binary).write((const char*)box.data(), (long)box.size());
  }
  r = run("keybox unwrap " + path + " --key " + std::string(kPrivR) + " --signer " + pub_s);
  ASSERT_EQ(r.code, 0) << r.out;
  // A reply carries its command with the low bit set: 2001 shows that giving keys selected command
  // 2000, while the run without keys below answers 1, for command 0.
  EXPECT_NE(r.out.find("cmd: 2001 status: 0 (ok)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(socsim::kdn::fingerprint(from_hex(body))), std::string::npos) << r.out;
  r = run("keybox unwrap " + path);  // the built-in signer did not sign it
  EXPECT_NE(r.out.find("cmd: 1 status: 2 (decrypt failed)"), std::string::npos) << r.out;
}

}  // namespace
