#pragma once

// zelproxy's deployment configuration: the identities of the apps that call
// its ports (main_cpu_deploy.h, shared by the main processor's apps) and its
// I/O regions.

#include "main_cpu_deploy.h"

// zelproxy's mailbox to the coprocessor.
#define ZEL_MAILBOX_IO_ID 20u
#define ZEL_MAILBOX_SIZE 4096u
