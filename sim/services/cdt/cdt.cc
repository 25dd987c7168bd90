// "com.ostrell.keslin.kernel.cdt": the kernel's configuration flags on the
// main processor, for secure apps. A query is {u32 2, u32 0, u32 flag} (12
// bytes); the answer is {3, 0, flag, 0, u64 value} (24 bytes), or {cmd | 1,
// status} (8 bytes) for a query it cannot answer: a malformed one gets
// ERR_INVALID_ARGS, an unknown flag ERR_NOT_FOUND.
//
// Values come from the profile: value "cdt.flag.<id>" (decimal id), e.g.
// "cdt.flag.13": "1". Controls, for tests:
//   fault "cdt.fail"  "error": answer {3, fault "cdt.status" or ERR_GENERIC};
//                     "hangup": close the channel instead of answering;
//                     "silent": never answer;
//                     "bad_id": answer with reply id 7;
//                     "short": answer {3, 0} only (8 bytes);
//                     "long": answer 25 bytes;
//                     "tiny": answer 4 bytes;
//                     "other_flag": echo another flag id.
//   fault "cdt.fail_flag" flag ids, comma-separated: only those flags'
//                     queries are answered as with "error" (some flags
//                     unreadable, the rest read).
// state(): "requests=N" (queries received).

#include <cstring>
#include <string>
#include <vector>

#include "kipc/err.h"
#include "socsim/service.h"

namespace socsim {
namespace {

constexpr uint32_t kCmdGetFlag = 2;

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

// Whether flag is in the comma-separated list of ids.
bool fails(const std::string& list, uint32_t flag) {
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (list.substr(at, end - at) == std::to_string(flag)) return true;
    at = end + 1;
  }
  return false;
}

class Cdt : public Service {
 public:
  using Service::Service;

  PortSpec port() const override {
    return {"com.ostrell.keslin.kernel.cdt", Cpu::kMain, IPC_PORT_ALLOW_SECURE_CONNECT, 4, 64};
  }

  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    ++requests_;
    uint32_t w[3] = {0, 0, 0};
    std::memcpy(w, msg.data.data(), std::min<size_t>(msg.data.size(), sizeof(w)));
    const std::string fail = platform().fault("cdt.fail");
    if (fail == "silent") return;
    if (fail == "hangup") {
      ch->close();
      return;
    }
    std::vector<uint8_t> out(8);
    put32(out, 0, w[0] | 1u);
    if (msg.data.size() != 12 || w[0] != kCmdGetFlag || w[1] != 0) {
      put32(out, 4, static_cast<uint32_t>(ERR_INVALID_ARGS));
    } else if (fail == "error" || fails(platform().fault("cdt.fail_flag"), w[2])) {
      put32(out, 4, static_cast<uint32_t>(platform().fault_int("cdt.status", ERR_GENERIC)));
    } else if (fail == "bad_id") {
      put32(out, 0, 7);
    } else if (fail == "short") {
      // {3, 0} alone
    } else if (fail == "tiny") {
      out.resize(4);
    } else {
      const std::string v = platform().value("cdt.flag." + std::to_string(w[2]));
      if (v.empty()) {
        put32(out, 4, static_cast<uint32_t>(ERR_NOT_FOUND));
      } else {
        const uint64_t value = static_cast<uint64_t>(platform().value_int("cdt.flag." + std::to_string(w[2])));
        out.resize(fail == "long" ? 25 : 24);
        put32(out, 8, fail == "other_flag" ? w[2] + 1 : w[2]);
        std::memcpy(out.data() + 16, &value, 8);
      }
    }
    ch->send(out);
  }

  std::string state() const override { return "requests=" + std::to_string(requests_); }

 private:
  uint64_t requests_ = 0;
};

}  // namespace

SOCSIM_SERVICE(Cdt);

}  // namespace socsim
