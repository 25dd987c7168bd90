// Placeholder until the discrete-chip client lands: every call fails.

#include "qiv/client.h"

int qiv_call(handle_t, uint8_t, uint32_t, const void *, uint32_t, void *, uint32_t *,
             uint32_t *) {
  return ERR_NOT_SUPPORTED;
}
