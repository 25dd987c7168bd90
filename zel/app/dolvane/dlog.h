#pragma once

// Logging and assertions of zel-dolvane, on the shared helpers. A file
// defines LOG_TAG before it logs; DLOG prints "<tag>: <line>: <message>".

#include "kipc/assert.h"
#include "kipc/log.h"

#define DLOG(fmt, ...) KLOG_TAGGED(LOG_TAG, fmt __VA_OPT__(, ) __VA_ARGS__)

// An assertion whose printed expression, source and function are given as
// text (the app's assertion lines name short source names).
#define DASSERT_TEXT(cond, text, src, func)                   \
  do {                                                        \
    if (!(cond)) kipc_assert_fail(text, src, func, __LINE__); \
  } while (0)
