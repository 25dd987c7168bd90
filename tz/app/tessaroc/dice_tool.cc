// A driver of the DICE library for the tests: reads one request per line on
// standard input, "op key=value ...", and answers each with one line
// "result=N key=value ...". Byte values are hex, numbers decimal.
//   layer build=a|b cdi_attest cdi_seal code_hash code_desc config_type
//         config (inline value or descriptor) auth_hash auth_desc mode hidden
//         [cap] [artifacts]      -> next_attest next_seal cert
//   desc flags name version security cap                        -> out
//   sign1 alg (-8|-35) key (seed or scalar) aad payload cap     -> out
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "dice.h"
#include "dice_sw.h"
#include "ext_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

// A missing key gives the same empty vector as a key with an empty value, so optional fields such
// as code_desc can be left out of a request.
Bytes bytes(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? Bytes() : ext_test::hex(it->second);
}

// A missing key reads as 0. Base 0 lets the value carry its own prefix: 16 and 0x10 are both
// sixteen, while a leading zero means octal, so 010 is eight.
uint64_t number(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 0);
}

// Copies a field that must have exactly n bytes. A wrong length ends the whole process with status
// 2 instead of giving a reply, and a missing field counts as 0 bytes, so every field read through
// here is required.
void copy_fixed(uint8_t* out, size_t n, const Bytes& b) {
  if (b.size() != n) {
    std::fprintf(stderr, "dice_tool: field of %zu bytes, want %zu\n", b.size(), n);
    std::exit(2);
  }
  std::copy(b.begin(), b.end(), out);
}

std::string answer(int result, const std::vector<std::pair<const char*, Bytes>>& outs) {
  std::string s = "result=" + std::to_string(result);
  for (const auto& [key, value] : outs) s += std::string(" ") + key + "=" + ext_test::to_hex(value);
  return s;
}

std::string run_layer(const Fields& f) {
  dice_input_values in = {};
  const Bytes code_desc = bytes(f, "code_desc");
  const Bytes config = bytes(f, "config");
  const Bytes auth_desc = bytes(f, "auth_desc");
  copy_fixed(in.code_hash, 64, bytes(f, "code_hash"));
  // The descriptors are borrowed from the local vectors, which have to outlive the derivation call
  // below.
  in.code_desc = code_desc.data();
  in.code_desc_size = code_desc.size();
  in.config_type = static_cast<uint32_t>(number(f, "config_type"));
  if (in.config_type == DICE_CONFIG_TYPE_DESCRIPTOR) {
    in.config_desc = config.data();
    in.config_desc_size = config.size();
  } else {
    // Any type other than the descriptor one lands here, so a request that probes an invalid
    // config_type must still send 64 bytes of config.
    copy_fixed(in.config_inline, 64, config);
  }
  copy_fixed(in.auth_hash, 64, bytes(f, "auth_hash"));
  in.auth_desc = auth_desc.data();
  in.auth_desc_size = auth_desc.size();
  in.mode = static_cast<uint32_t>(number(f, "mode"));
  copy_fixed(in.hidden, 64, bytes(f, "hidden"));
  uint8_t cdi_attest[32], cdi_seal[32], next_attest[32] = {}, next_seal[32] = {};
  copy_fixed(cdi_attest, 32, bytes(f, "cdi_attest"));
  copy_fixed(cdi_seal, 32, bytes(f, "cdi_seal"));

  // The presence of cap asks for the certificate, not its value. With cap=0 the length pointer is
  // still passed, so the library reports the needed size; without cap the arguments are 0, null,
  // null and no certificate is made.
  const bool with_cert = f.count("cap") != 0;
  Bytes cert(with_cert ? number(f, "cap") : 0);
  size_t cert_len = 0;
  int rc;
  if (f.at("build") == "a") {
    zel_dice_artifacts artifacts;
    // The field is the raw memory image of the struct, so its length has to equal
    // sizeof(artifacts) on the machine that runs the tool.
    copy_fixed(reinterpret_cast<uint8_t*>(&artifacts), sizeof(artifacts), bytes(f, "artifacts"));
    rc = dice_es384::dice_layer_derive(&artifacts, cdi_attest, cdi_seal, &in, cert.size(),
                                       with_cert ? cert.data() : nullptr,
                                       with_cert ? &cert_len : nullptr, next_attest, next_seal);
  } else {
    rc = dice_ed25519::dice_layer_derive(cdi_attest, cdi_seal, &in, cert.size(),
                                         with_cert ? cert.data() : nullptr,
                                         with_cert ? &cert_len : nullptr, next_attest, next_seal);
  }
  // A failed call gives an empty cert, but cert_len is still printed below, which is how a caller
  // learns the needed size after DICE_BUFFER_TOO_SMALL.
  cert.resize(rc == DICE_OK ? cert_len : 0);
  return answer(rc, {{"next_attest", Bytes(next_attest, next_attest + 32)},
                     {"next_seal", Bytes(next_seal, next_seal + 32)},
                     {"cert", cert}}) +
         " cert_len=" + std::to_string(cert_len);
}

std::string run_desc(const Fields& f) {
  const Bytes name_bytes = bytes(f, "name");
  // The descriptor takes the name as a C string, and the std::string supplies the terminating zero
  // that the decoded bytes lack.
  const std::string name(name_bytes.begin(), name_bytes.end());
  const dice_config_desc desc = {static_cast<uint32_t>(number(f, "flags")), name.c_str(),
                                 number(f, "version"), number(f, "security")};
  Bytes out(number(f, "cap"));
  size_t len = 0;
  const int rc = dice_config_descriptor_encode(&desc, out.size(), out.data(), &len);
  out.resize(rc == DICE_OK ? len : 0);
  return answer(rc, {{"out", out}}) + " len=" + std::to_string(len);
}

std::string run_sign1(const Fields& f) {
  const int64_t alg = std::strtoll(f.at("alg").c_str(), nullptr, 10);
  const Bytes key = bytes(f, "key");
  const Bytes aad = bytes(f, "aad");
  const Bytes payload = bytes(f, "payload");
  Bytes out(number(f, "cap"));
  size_t len = 0;
  int rc;
  if (alg == -8) {
    uint8_t seed[32], pub[32], priv[64];
    copy_fixed(seed, 32, key);
    // The request carries the 32-byte seed, but the signer takes the 64-byte private key, so it is
    // expanded first.
    ed25519_seed_to_keypair(pub, priv, seed);
    rc = dice_sign1_build(alg, dice_sign_ed25519, priv, aad.data(), aad.size(), payload.data(),
                          payload.size(), out.size(), out.data(), &len);
  } else {
    uint8_t scalar[48];
    copy_fixed(scalar, 48, key);
    // With a null public key the signature is used without being verified first.
    dice_es384_signer signer = {scalar, nullptr};
    rc = dice_sign1_build(alg, dice_sign_es384, &signer, aad.data(), aad.size(), payload.data(),
                          payload.size(), out.size(), out.data(), &len);
  }
  out.resize(rc == DICE_OK ? len : 0);
  return answer(rc, {{"out", out}}) + " len=" + std::to_string(len);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string op, word;
    words >> op;
    Fields f;
    while (words >> word) {
      const size_t eq = word.find('=');
      // The first '=' splits the word. A word without one becomes a key with an empty value, and a
      // repeated key keeps its last value.
      f[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    std::string reply;
    if (op == "layer") {
      reply = run_layer(f);
    } else if (op == "desc") {
      reply = run_desc(f);
    } else if (op == "sign1") {
      reply = run_sign1(f);
    } else {
      // A blank line has an empty op and so also ends the run here, with status 2.
      std::fprintf(stderr, "dice_tool: unknown request '%s'\n", op.c_str());
      return 2;
    }
    // std::endl flushes, so a caller that waits for each reply before sending the next request is
    // not left blocked.
    std::cout << reply << std::endl;
  }
  return 0;
}
