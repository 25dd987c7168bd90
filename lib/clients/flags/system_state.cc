// The system-state flag client.

#include "clients/system_state.h"

#include "flag_query.h"

namespace {
// Supplies the system-state port and its log names to the shared query procedure, which does all
// checking and logging.
const flag_query_port kSystemState = {"com.ostrell.keslin.system-state", "lib_system_state",
                                      "system_state_send_req"};
}  // namespace

int system_state_get_flag(uint32_t flag, uint64_t *value) {
  return flag_query_get(&kSystemState, flag, value);
}
