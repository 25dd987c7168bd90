// The host processor's extensions and their switches (internal/host_cpu.h).

#include "internal/host_cpu.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Works out which processor features the library may use and publishes them as one bit mask. CPUID
// and the environment are read once, when get() builds its static state, and kept as two masks,
// present and off. The public functions all finish in update(), which stores present without the
// off bits in flx_cpu_active, so a change to either mask takes effect only through that call.
unsigned detect() {
  unsigned found = 0;
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  unsigned ecx1 = 0, ebx7 = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) ecx1 = ecx;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) ebx7 = ebx;
  const bool bmi2 = ebx7 & (1u << 8), adx = ebx7 & (1u << 19), sha = ebx7 & (1u << 29);
  const bool pclmul = ecx1 & (1u << 1), ssse3 = ecx1 & (1u << 9), sse41 = ecx1 & (1u << 19),
             aes = ecx1 & (1u << 25);
  if (bmi2 && adx) found |= FLX_CPU_MULX_ADX;
  if (bmi2) found |= FLX_CPU_BMI2;
  if (aes && pclmul && ssse3 && sse41) found |= FLX_CPU_AES_CLMUL;
  if (sha && ssse3 && sse41) found |= FLX_CPU_SHA;
#endif
  return found;
}

unsigned from_environment() {
  const char *v = std::getenv("FLX_CPU_OFF");
  if (v == nullptr) return 0;
  static const struct {
    const char *name;
    unsigned feature;
  } kNames[] = {{"mulx", FLX_CPU_MULX_ADX}, {"aes", FLX_CPU_AES_CLMUL}, {"sha", FLX_CPU_SHA},
                 {"bmi2", FLX_CPU_BMI2}};
  unsigned off = 0;
  // Takes one comma-separated name per turn: "aes,sha" gives n = 3 twice. The length must match
  // exactly, so "sha2" switches nothing off, and unknown or empty names are skipped.
  for (const char *p = v; *p != '\0';) {
    const size_t n = std::strcspn(p, ",");
    for (const auto &e : kNames)
      if (std::strlen(e.name) == n && std::strncmp(p, e.name, n) == 0) off |= e.feature;
    p += n;
    if (*p == ',') p++;
  }
  return off;
}

struct state {
  unsigned present = detect();
  unsigned off = from_environment();
};

state &get() {
  static state s;
  return s;
}

unsigned update() {
  const state &s = get();
  const unsigned active = s.present & ~s.off;
  flx_cpu_active.store(active, std::memory_order_relaxed);
  return active;
}

}  // namespace

std::atomic<unsigned> flx_cpu_active{kFlxCpuUnread};

unsigned flx_cpu_read(void) { return update(); }

unsigned flx_cpu_switch(unsigned features, bool on) {
  state &s = get();
  const unsigned previous = s.off;
  // Only off changes, so switching a feature on cannot add one missing from present. The result is
  // the earlier off mask, not the active one.
  s.off = on ? s.off & ~features : s.off | features;
  update();
  return previous;
}

void flx_cpu_assume(unsigned features) {
  get().present |= features;
  update();
}
