// The AES and GHASH entry points: on an x86-64 processor with AES-NI and
// PCLMULQDQ (and that form not switched off) the kernels built on them, else
// the portable ones; on ARMv8 the native ones.

#include "internal/armv8_kernels.h"
#include "internal/host_cpu.h"

#if defined(__aarch64__) && defined(__ARM_FEATURE_AES)
#define FLX_FORWARD(ret, name, params, args) \
  ret name params { return flx_armv8_native::name args; }
#elif defined(FLX_ARMV8_HAVE_X86)
#define FLX_FORWARD(ret, name, params, args)                                       \
  ret name params {                                                                \
    return flx_cpu_has(FLX_CPU_AES_CLMUL) ? flx_armv8_x86::name args               \
                                          : flx_armv8_portable::name args;         \
  }
#else
#define FLX_FORWARD(ret, name, params, args) \
  ret name params { return flx_armv8_portable::name args; }
#endif

FLX_ARMV8_KERNELS(FLX_FORWARD)
