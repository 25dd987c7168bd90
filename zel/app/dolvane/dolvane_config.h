#pragma once

// Deployment configuration of zel-dolvane: the client identities its ports
// admit. The SoC profile gives the same identities to the apps it starts.

#include "kipc/ipc_types.h"

// kennary, the one client of the KDN port.
#define DOLVANE_KDN_CLIENT_UUID                                                          \
  {                                                                                      \
    {0x6b, 0x65, 0x6e, 0x6e, 0x61, 0x72, 0x79, 0x00, 0x4b, 0x44, 0x4e, 0x00, 0x00, 0x00, \
     0x00, 0x01}                                                                         \
  }
