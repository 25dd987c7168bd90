// The OS random-number service does not run in the unit-test processes; the
// library's DRBG is seeded from the host's random device instead.
#include <random>

#include "clients/rng.h"

int keslin_rng_secure_rand(void* buf, size_t len) {
  static std::random_device dev;
  uint8_t* b = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; i++) b[i] = static_cast<uint8_t>(dev());
  return 0;
}
