// The AES and GHASH kernels (aes_armv8.cc, ghash_armv8.cc) built on the x86
// instructions (internal/armv8.h), for x86-64 processors that have them.
// Only the code of this unit may use them: the headers it shares with the
// rest of the program are included before the switch.

#include <immintrin.h>

#include <cstring>

#include "crypto/aes.h"
#include "crypto/gcm.h"
#include "internal/constant_time.h"
#include "internal/x86_target.h"

FLX_X86_TARGET_BEGIN
#define FLX_ARMV8_ON_X86 1
#include "aes_armv8.cc"
#include "ghash_armv8.cc"
FLX_X86_TARGET_END
