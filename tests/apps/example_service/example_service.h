#pragma once

// Wire protocol of the example service, shared with its tests and tools.
//
// Request: {u32 command, payload}. Reply: {u32 command | 0x80000000,
// i32 status, payload}; status is 0 or a negative OS result code.
//
// Two ports, named from the prefix given as the app's first argument:
//   PREFIX          secure apps and the normal world; only the identities of
//                   the allow-list below;
//   PREFIX.secure   secure apps only, any identity.
// The service keeps at most EXAMPLE_MAX_CHANNELS channels open at once.

#include <stdint.h>

#include "kipc/ipc_types.h"

#define EXAMPLE_CMD_ECHO 1u  // reply payload = request payload
#define EXAMPLE_CMD_PEER 2u  // reply payload = the caller's identity; refused
                             // (ERR_ACCESS_DENIED) for the normal world
#define EXAMPLE_RSP_BIT 0x80000000u

#define EXAMPLE_MSG_MAX 256u
#define EXAMPLE_HDR_LEN 8u
#define EXAMPLE_MAX_CHANNELS 4u

#define EXAMPLE_DEFAULT_PORT "com.ostrell.keslin.example"
#define EXAMPLE_SECURE_SUFFIX ".secure"

// The one secure client identity the first port admits besides the normal
// world.
#define EXAMPLE_CLIENT_UUID                                                  \
  {                                                                          \
    { 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x63, 0x6c, 0x69, 0x65, 0x6e, \
      0x74, 0x00, 0x00, 0x01 }                                               \
  }
