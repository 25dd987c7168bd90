// The register window of one of the camera's image-processing blocks (FE,
// MCFP, RGBP, YUVP, MCSC): every aligned word reads back what was last
// written and every write is logged (RegLogDevice). One model, one instance
// per block. Parameters:
//   "block"     the block's name in state() (default: the instance name)
//   "reg_sets"  the back-end blocks' per-sequence register sets, comma
//               separated offsets ("0xb10"); none for FE
// Fault switch "<instance>.stuck" = "OFFSET:MASK": at OFFSET the bits of MASK
// read back flipped (what was written is kept and logged as written).
// state(), per sequence 0 to 11, then the write log:
//   FE:      "seq N 0x0000=.. 0x8000=.. 0x8030=.." (the words at 4N,
//            0x8000 + 4N and 0x8030 + 4N)
//   others:  per register set "set 0xb10 enable=..", then "seq N stream=.."
//            (the word at set + 4N); the enable word is at set + 0x48.

#include <cstdlib>
#include <sstream>

#include "../kdn/reglog.h"

namespace socsim {
namespace {

constexpr uint32_t kSequences = 12, kEnable = 0x48;
constexpr uint32_t kFeWords[] = {0x0, 0x8000, 0x8030};

class CameraBlock : public kdn::RegLogDevice {
 public:
  CameraBlock(Platform& p, const DeviceConfig& c)
      : RegLogDevice(p, c), block_(c.param("block", c.name)) {
    std::stringstream in(c.param("reg_sets"));
    std::string item;
    while (std::getline(in, item, ','))
      if (!item.empty()) sets_.push_back((uint32_t)strtoul(item.c_str(), nullptr, 0));
  }

  bool read_other(uint32_t offset, uint32_t* value) override {
    RegLogDevice::read_other(offset, value);
    std::string stuck = platform().fault(name() + ".stuck");
    size_t colon = stuck.find(':');
    if (colon != std::string::npos && strtoul(stuck.c_str(), nullptr, 0) == offset)
      *value ^= (uint32_t)strtoul(stuck.c_str() + colon + 1, nullptr, 0);
    return true;
  }

  std::string state() const override {
    std::string s = "block=" + block_ + "\n";
    char b[96];
    if (sets_.empty()) {
      for (uint32_t n = 0; n < kSequences; n++) {
        snprintf(b, sizeof b, "seq %u", n);
        s += b;
        for (uint32_t base : kFeWords) {
          snprintf(b, sizeof b, " 0x%04x=0x%08x", base, word(base + 4 * n));
          s += b;
        }
        s += "\n";
      }
    }
    for (uint32_t set : sets_) {
      snprintf(b, sizeof b, "set 0x%x enable=0x%08x\n", set, word(set + kEnable));
      s += b;
      for (uint32_t n = 0; n < kSequences; n++) {
        snprintf(b, sizeof b, "seq %u stream=0x%08x\n", n, word(set + 4 * n));
        s += b;
      }
    }
    return s + RegLogDevice::state();
  }

 private:
  std::string block_;
  std::vector<uint32_t> sets_;
};

SOCSIM_DEVICE_MODEL("camera", CameraBlock);

}  // namespace
}  // namespace socsim
