// "dev/slc": the coprocessor's memory-region protection service. A request
// is 28 bytes {command, ...}: 1 allocate {base (64-bit at 4), size (64-bit
// at 12), protection (at 20)}, 2 update {id, protection}, 3 release {id}.
// The answer is 8 bytes {0, result}: the new region id (allocate), 0, or a
// negative code. Regions must be 4 KiB aligned, non-empty and must not
// overlap a held one (ERR_INVALID_ARGS); an unknown id is ERR_NOT_FOUND.
// Switches: "slc.fail" as in common/answer_switches.h ("slc.status" put in
// place of the result, "slc.cmd" limiting both to one command).
// state(): the held regions as "region ID base=0x.. size=0x.. prot=0x..".

#include <cstdio>
#include <map>

#include "../common/answer_switches.h"

namespace socsim {
namespace {

class Slc : public Service {
 public:
  explicit Slc(Platform& p) : Service(p), sw_(p, "slc") {}

  PortSpec port() const override {
    return {"dev/slc", Cpu::kZel, IPC_PORT_ALLOW_SECURE_CONNECT, 1, 32};
  }
  bool on_connect(const std::shared_ptr<Channel>&) override { return !sw_.refuse(); }

  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    uint32_t w[7] = {UINT32_MAX};
    if (msg.data.size() == sizeof w) std::memcpy(w, msg.data.data(), sizeof w);
    int32_t result = ERR_INVALID_ARGS;
    if (int32_t s = sw_.status(w[0])) {
      result = s;
    } else if (w[0] == 1) {
      result = allocate((uint64_t)w[2] << 32 | w[1], (uint64_t)w[4] << 32 | w[3], w[5]);
    } else if (w[0] == 2 || w[0] == 3) {
      auto it = regions_.find((int32_t)w[1]);
      if (it == regions_.end()) {
        result = ERR_NOT_FOUND;
      } else {
        if (w[0] == 2) it->second.prot = w[2];
        else regions_.erase(it);
        result = 0;
      }
    }
    sw_.send(ch, w[0], reply_words({0, (uint32_t)result}));
  }

  std::string state() const override {
    std::string s = "regions=" + std::to_string(regions_.size()) + "\n";
    char b[128];
    for (auto& [id, r] : regions_) {
      snprintf(b, sizeof b, "region %d base=0x%llx size=0x%llx prot=0x%x\n", id,
               (unsigned long long)r.base, (unsigned long long)r.size, r.prot);
      s += b;
    }
    return s;
  }
  void on_reboot() override { regions_.clear(); }

 private:
  struct Region {
    uint64_t base, size;
    uint32_t prot;
  };
  int32_t allocate(uint64_t base, uint64_t size, uint32_t prot) {
    if (!size || (base | size) & 0xfff || base + size < base) return ERR_INVALID_ARGS;
    for (auto& [id, r] : regions_)
      if (base < r.base + r.size && r.base < base + size) return ERR_INVALID_ARGS;
    int32_t id = next_id_++;
    regions_[id] = {base, size, prot};
    return id;
  }
  AnswerSwitches sw_;
  std::map<int32_t, Region> regions_;
  int32_t next_id_ = 1;
};

SOCSIM_SERVICE(Slc);

}  // namespace
}  // namespace socsim
