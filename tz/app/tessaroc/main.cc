// tessaroc: the boot certificate chain service of the main processor.

#include "kipc/kipc.h"
#include "tessaroc.h"

int main(void) {
  kipc_hset *hset = nullptr;
  int rc = tessaroc_start(&hset);
  if (rc != 0) return rc;
  return kipc_run_event_loop(hset);
}
