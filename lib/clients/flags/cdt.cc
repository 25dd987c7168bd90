// The configuration-flag client.

#include "clients/cdt.h"

#include "flag_query.h"

namespace {
// Binds the shared query procedure to the configuration-flag port; kCdt supplies only names, and
// no state is kept.
const flag_query_port kCdt = {"com.ostrell.keslin.kernel.cdt", "lib_cdt", "cdt_service_send_req"};
}  // namespace

int cdt_service_get_flag(uint32_t flag, uint64_t *value) { return flag_query_get(&kCdt, flag, value); }
