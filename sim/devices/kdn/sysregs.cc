// System-register windows the KDN service writes (the HSI2 and coprocessor
// core blocks) and other register blocks known only by what is written to
// them (the accelerators' stream-security units): plain memory with a write
// log. The profile entry's "words" ({"0x100": "0xf0", ...}) are the
// contents the block starts with after every reset.

#include <nlohmann/json.hpp>

#include "reglog.h"

namespace socsim::kdn {

class SysregsDevice : public RegLogDevice {
 public:
  using RegLogDevice::RegLogDevice;
  void on_reset() override {
    RegLogDevice::on_reset();
    std::string words = config().param("words");
    if (words.empty()) return;
    try {
      const nlohmann::json j = nlohmann::json::parse(words);
      for (auto& [off, v] : j.items())
        preset((uint32_t)std::stoul(off, nullptr, 0),
               (uint32_t)(v.is_string() ? std::stoul(v.get<std::string>(), nullptr, 0)
                                        : v.get<uint32_t>()));
    } catch (const std::exception& e) {
      platform().log("socsim: " + config().name + ": bad initial words: " + e.what());
    }
  }
};

SOCSIM_DEVICE_MODEL("sysregs", SysregsDevice);

}  // namespace socsim::kdn
