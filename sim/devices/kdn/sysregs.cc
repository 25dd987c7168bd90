// System-register windows the KDN service writes (the HSI2 and coprocessor
// core blocks): plain memory with a write log.

#include "reglog.h"

namespace socsim::kdn {

class SysregsDevice : public RegLogDevice {
 public:
  using RegLogDevice::RegLogDevice;
};

SOCSIM_DEVICE_MODEL("sysregs", SysregsDevice);

}  // namespace socsim::kdn
