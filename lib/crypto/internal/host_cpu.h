#pragma once

// Instruction-set extensions the x86-64 build of the library uses when the
// processor has them, read once with CPUID. Each can be switched off, by the
// environment (FLX_CPU_OFF, a comma-separated list of names, read once) or by
// a test at run time; the portable code then runs in its place. Elsewhere
// nothing is ever reported present.

#include <atomic>

enum flx_cpu_feature : unsigned {
  // MULX (BMI2) with ADCX/ADOX (ADX): the big-number multiply-add rows.
  // Name in FLX_CPU_OFF: "mulx".
  FLX_CPU_MULX_ADX = 1u << 0,
  // AES-NI and PCLMULQDQ (with SSSE3 and SSE4.1): the ARMv8 AES and PMULL
  // instructions of the AES and GHASH kernels. Name: "aes".
  FLX_CPU_AES_CLMUL = 1u << 1,
  // The SHA extensions (with SSSE3 and SSE4.1): the SHA-256 block function.
  // Name: "sha".
  FLX_CPU_SHA = 1u << 2,
  // BMI2 (RORX): the SHA-512 block function. Name: "bmi2".
  FLX_CPU_BMI2 = 1u << 3,
};

// The features present and not switched off; kFlxCpuUnread until the first
// query reads CPUID and the environment (threads that race there compute
// the same value).
constexpr unsigned kFlxCpuUnread = 1u << 31;
extern std::atomic<unsigned> flx_cpu_active;
unsigned flx_cpu_read(void);

// True when every feature in `features` is present and none is switched off.
// Cheap enough for the inner kernels: one load once the features are read.
inline bool flx_cpu_has(unsigned features) {
  unsigned active = flx_cpu_active.load(std::memory_order_relaxed);
  if (active & kFlxCpuUnread) active = flx_cpu_read();
  return (active & features) == features;
}
// Switches features off (on = false) or back on; returns the previous set
// of switched-off features. Not for use while another thread runs crypto.
unsigned flx_cpu_switch(unsigned features, bool on);
// Takes features as present whatever CPUID says: for a test running under an
// emulator that executes the instructions but does not report them.
void flx_cpu_assume(unsigned features);
