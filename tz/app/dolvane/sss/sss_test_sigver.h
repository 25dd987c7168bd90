#pragma once

// The NIST CAVP PKCS #1 v1.5 SHA-256 SigVer vectors in testdata/, as the
// driver test and the hwrsa port test read them. SSS_TESTDATA names that
// directory in the source tree.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zel/app/dolvane/test_bytes.h"

namespace dolvane_test {

struct SigVer {
  Bytes n, msg, sig;
  uint32_t e;
  bool pass;
};

inline std::vector<SigVer> load_sigver() {
  std::ifstream in(SSS_TESTDATA "/SigVer15_186-3_SHA256.rsp");
  std::vector<SigVer> out;
  Bytes n;
  SigVer cur;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 3);
    if (k == "n") n = hex(v);
    else if (k == "e") cur.e = (uint32_t)strtoul(v.c_str(), nullptr, 16);
    else if (k == "Msg") cur.msg = hex(v);
    else if (k == "S") cur.sig = hex(v);
    else if (k == "Result") {
      cur.n = n;
      cur.pass = v[0] == 'P';
      out.push_back(cur);
    }
  }
  return out;
}

}  // namespace dolvane_test
