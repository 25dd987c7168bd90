// A main-processor app for the DRBG tests: draws argv[1] bytes (default 64)
// with zero additional data and prints them in hex on descriptor 1.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/drbg.h"

int main(int argc, char **argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::vector<uint8_t> buf(n);
  const uint8_t zero[32] = {0};
  drbg_random_bytes(buf.data(), n, zero);
  for (uint8_t b : buf) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}
