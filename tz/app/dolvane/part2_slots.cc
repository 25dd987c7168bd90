// The registrations of the AES, encrypt-and-sign, keybox and RSA services:
// not built yet, so each registers nothing.

#include "services.h"

int hwaes_start_service(struct kipc_hset *hset) {
  (void)hset;
  return 0;
}

int hwiecs_start_service(struct kipc_hset *hset) {
  (void)hset;
  return 0;
}

int hwkeybox_start_service(struct kipc_hset *hset) {
  (void)hset;
  return 0;
}

int hwrsa_start_service(struct kipc_hset *hset) {
  (void)hset;
  return 0;
}
