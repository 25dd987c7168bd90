/*
 * Turns a memory handle into one read-write page and gives it back, testing the handle before the
 * mapping call.
 */
#include "page_map.h"

#include "keslin/syscalls.h"
#include "kipc/log.h"

bool morvath_map_page(handle_t mem, void **page) {
  *page = nullptr;
  return mem != INVALID_IPC_HANDLE &&
         keslin_mmap(page, MORVATH_PAGE_SIZE,
                     KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE, mem) >= 0;
}

void morvath_unmap_page(const char *tag, void *page) {
  long rc = keslin_munmap(page, MORVATH_PAGE_SIZE);
  if (rc < 0) KLOG_TAGGED(tag, "munmap() failed: %d\n", (int)rc);
}
