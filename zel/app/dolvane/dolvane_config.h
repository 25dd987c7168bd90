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

// The three coprocessor apps the crypto port admits: morvath and two further
// coprocessor clients.
#define DOLVANE_ZEL_CLIENT_UUIDS                                                           \
  {                                                                                        \
    {{0x6d, 0x6f, 0x72, 0x76, 0x61, 0x74, 0x68, 0x00, 0x5a, 0x45, 0x4c, 0x00, 0x00, 0x00,  \
      0x00, 0x01}},                                                                        \
        {{0x7a, 0x65, 0x6c, 0x2d, 0x61, 0x70, 0x70, 0x32, 0x5a, 0x45, 0x4c, 0x00, 0x00, 0x00, \
          0x00, 0x02}},                                                                    \
        {{0x7a, 0x65, 0x6c, 0x2d, 0x61, 0x70, 0x70, 0x33, 0x5a, 0x45, 0x4c, 0x00, 0x00, 0x00, \
          0x00, 0x03}},                                                                    \
  }

// The key identifier under which the crypto port looks up opaque key handles.
#define DOLVANE_OPAQUE_KEY_ID                                                              \
  {0x64, 0x6f, 0x6c, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x6f, 0x70, 0x61, 0x71, 0x75, 0x65, 0x00, 0x01}
