#pragma once

// zelproxy's deployment configuration: the identities of the apps that call
// its ports (main_cpu_deploy.h, shared by the main processor's apps) and its
// I/O regions.

#include "main_cpu_deploy.h"

// The second client of the kru and DSP wake locks (beside the owner of key
// slots 7 and 8).
#define MAIN_UUID_BLK_WAKELOCK_CLIENT \
  {{0x62, 0x6c, 0x6b, 0x77, 0x61, 0x6b, 0x65, 0x6c, 0x6f, 0x63, 0x6b, 0x00, 0x00, 0x00, 0x00, 0x01}}

// zelproxy's mailbox to the coprocessor.
#define ZEL_MAILBOX_IO_ID 20u
#define ZEL_MAILBOX_SIZE 4096u

// The blocks' stream-security register windows.
#define SSMT_IO_ID_RUX 302u
#define SSMT_IO_ID_KRU 303u
#define SSMT_IO_ID_DSP 304u
