#pragma once

// The secure firmware's protection switch behind SET_PROTECTION {0,
// protection id, 1 on / 0 off}: one state per protection id, off at boot.
//
// Fault switches:
//   smc.protection_result.<id>  e.g. "smc.protection_result.0x12" = "5": that
//                               monitor result for every SET_PROTECTION of the
//                               protection id (nothing changes)
//   smc.strict                  "1": a call that asks for the state the id
//                               already has is refused with kSmcInvalid (the
//                               id stays as it is)

#include <cstdint>
#include <map>

#include "socsim/platform.h"

namespace socsim::smc {

// Makes one SET_PROTECTION call on `table` (id -> 0 or 1) and returns the
// monitor's result.
uint64_t set_protection(const Platform& p, std::map<uint64_t, int>& table, const uint64_t arg[3]);

}  // namespace socsim::smc
