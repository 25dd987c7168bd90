#pragma once

// Deployment configuration of kennary: the identity of the KDN Bridge, the
// one peer its port serves. The SoC profile carries the same value
// ("kennary.bridge_uuid").

#include "kipc/ipc_types.h"

#define KENNARY_BRIDGE_UUID                                                              \
  {                                                                                      \
    {0x6b, 0x64, 0x6e, 0x2d, 0x62, 0x72, 0x69, 0x64, 0x67, 0x65, 0x00, 0x00, 0x00, 0x00, \
     0x00, 0x01}                                                                         \
  }
