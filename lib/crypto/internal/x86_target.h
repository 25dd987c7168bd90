#pragma once

// Code between FLX_X86_TARGET_BEGIN and FLX_X86_TARGET_END may use AES-NI,
// PCLMULQDQ, the SHA extensions, SSSE3 and SSE4.1; each use runs only after
// flx_cpu_has() reported its feature (internal/host_cpu.h).

#if defined(__clang__)
#define FLX_X86_TARGET_BEGIN                                                                 \
  _Pragma("clang attribute push(__attribute__((target(\"sse4.1,aes,pclmul,sha\"))), "        \
          "apply_to = function)")
#define FLX_X86_TARGET_END _Pragma("clang attribute pop")
#else
#define FLX_X86_TARGET_BEGIN \
  _Pragma("GCC push_options") _Pragma("GCC target(\"sse4.1,aes,pclmul,sha\")")
#define FLX_X86_TARGET_END _Pragma("GCC pop_options")
#endif
