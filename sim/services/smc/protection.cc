// The secure firmware's protection switch per protection id.

#include "protection.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "smc.h"

namespace socsim::smc {

uint64_t set_protection(const Platform& p, std::map<uint64_t, int>& table, const uint64_t arg[3]) {
  const uint64_t id = arg[1], on = arg[2];
  char key[64];
  // The id is printed in lowercase hex without padding, so 0x12 reads
  // "smc.protection_result.0x12".
  snprintf(key, sizeof key, "smc.protection_result.0x%" PRIx64, id);
  std::string forced = p.fault(key);
  // Returns before the table is touched, so even a forced 0 reports success and changes nothing.
  if (!forced.empty()) return strtoull(forced.c_str(), nullptr, 0);
  if (on > 1) return kSmcInvalid;
  auto it = table.find(id);
  // An id never set counts as off, so strict mode refuses to switch it off.
  const int now = it == table.end() ? 0 : it->second;
  if (p.fault_on("smc.strict") && now == (int)on) return kSmcInvalid;
  table[id] = (int)on;
  return 0;
}

}  // namespace socsim::smc
