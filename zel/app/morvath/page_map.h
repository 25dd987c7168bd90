#pragma once

// The memory handle attached to a mailbox command, mapped as its one
// 4096-byte page for the command and unmapped before the reply.

#include "kipc/ipc_types.h"

#define MORVATH_PAGE_SIZE 4096u

// Maps `mem` read-write into *page; false when there is no handle or it does
// not map.
bool morvath_map_page(handle_t mem, void **page);
// Unmaps a page of morvath_map_page; a failure is only logged under `tag`.
void morvath_unmap_page(const char *tag, void *page);
