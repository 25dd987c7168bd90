// The KDN block: sixteen inline-encryption key slots at 0x8000 + 0x100 * i
// (two reversed 32-byte key halves and a configuration word). The key words
// are write-only; everything written is kept in the write log.

#include "reglog.h"

namespace socsim::kdn {

class KdnDevice : public RegLogDevice {
 public:
  using RegLogDevice::RegLogDevice;

 protected:
  bool write_only(uint32_t offset) const override {
    return offset >= 0x8000 && offset < 0x9000 && (offset & 0xff) < 0x40;
  }
};

SOCSIM_DEVICE_MODEL("kdn", KdnDevice);

}  // namespace socsim::kdn
