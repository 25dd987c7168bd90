// socsim_testapp: a tiny app for the simulator's own tests (launching, log
// capture, exit status, registers and memory windows, an echo port, the
// control socket out of an app's reach), built
// for every target so the ARM builds run under qemu-user.

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"

namespace {

int echo(const char* port_name) {
  long port = keslin_port_create(port_name, 2, 64,
                                 IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT);
  long hset = keslin_handle_set_create();
  if (port < 0 || hset < 0) return 2;
  uevent add = {static_cast<handle_t>(port), 0xFFFFFFFFu, nullptr};
  keslin_handle_set_ctrl(static_cast<handle_t>(hset), HSET_ADD, &add);
  for (;;) {
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait(static_cast<handle_t>(hset), &ev, INFINITE_TIME) < 0) return 3;
    if (ev.handle == port) {
      uuid_t peer;
      long ch = keslin_accept(static_cast<handle_t>(port), &peer);
      if (ch < 0) continue;
      uevent c = {static_cast<handle_t>(ch), 0xFFFFFFFFu, reinterpret_cast<void*>(1)};
      keslin_handle_set_ctrl(static_cast<handle_t>(hset), HSET_ADD, &c);
      continue;
    }
    if (ev.event & IPC_HANDLE_POLL_MSG) {
      ipc_msg_info_t info;
      if (keslin_get_msg(ev.handle, &info) == 0) {
        char buf[64];
        ipc_iovec_t iov = {buf, sizeof buf};
        ipc_msg_t msg = {1, &iov, 0, nullptr};
        long n = keslin_read_msg(ev.handle, info.id, 0, &msg);
        keslin_put_msg(ev.handle, info.id);
        if (n >= 0) {
          iov.iov_len = static_cast<size_t>(n);
          keslin_send_msg(ev.handle, &msg);
        }
      }
    } else if (ev.event & IPC_HANDLE_POLL_HUP) {
      keslin_close(ev.handle);
    }
  }
}

int mmio() {
  void* regs = nullptr;
  void* mem = nullptr;
  if (keslin_mmap(&regs, 0x1000, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                                     KESLIN_MMAP_FLAG_PROT_WRITE, 1) != 0 ||
      keslin_mmap(&mem, 0x1000, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, 2) != 0)
    return 2;
  volatile uint32_t* r = static_cast<volatile uint32_t*>(regs);
  mmio_write32(r + 1, 0xA5A5F00Du);
  fprintf(stderr, "id=0x%08x scratch=0x%08x mem0=0x%08x\n", mmio_read32(r),
          mmio_read32(r + 1), mmio_read32(static_cast<volatile uint32_t*>(mem)));
  // The test block copies the first word of mem0 (physical 0x10000000) into
  // a buffer of ours by DMA.
  static uint32_t buf[4];
  keslin_dma_pmem pm[2];
  if (keslin_prepare_dma(buf, sizeof buf, KESLIN_DMA_FLAG_FROM_DEVICE, pm, 2) != 1) return 4;
  mmio_write32(r + 4, 0x10000000u);
  mmio_write32(r + 5, static_cast<uint32_t>(pm[0].paddr));
  mmio_write32(r + 6, 4);
  mmio_write32(r + 3, 1);
  int64_t deadline;
  keslin_gettime_ns(&deadline);
  deadline += 1000000000;
  for (int64_t now = 0; !(mmio_read32(r + 2) & 1); keslin_gettime_ns(&now))
    if (now > deadline) return 5;
  if (keslin_finish_dma(buf, sizeof buf, KESLIN_DMA_FLAG_FROM_DEVICE) != 0) return 6;
  fprintf(stderr, "dma=0x%08x size=%u\n", static_cast<unsigned>(buf[0]),
          static_cast<unsigned>(pm[0].size));
  return 0;
}

// Shares a page with the test service of the app's CPU and prints its answer.
int memref(const char* port) {
  static uint8_t page[4096] __attribute__((aligned(4096)));
  page[0] = 'Z';
  long mem = keslin_memref_create(page, sizeof page, KESLIN_MEMREF_FLAG_READ);
  long ch = keslin_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
  if (mem < 0 || ch < 0) return 2;
  handle_t h = static_cast<handle_t>(mem);
  ipc_iovec_t iov = {page, 1};
  ipc_msg_t msg = {1, &iov, 1, &h};
  if (keslin_send_msg(static_cast<handle_t>(ch), &msg) != 1) return 3;
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  if (keslin_wait(static_cast<handle_t>(ch), &ev, 5000) != 0) return 4;
  ipc_msg_info_t info;
  char reply[16] = {0};
  ipc_iovec_t riov = {reply, sizeof reply - 1};
  ipc_msg_t rmsg = {1, &riov, 0, nullptr};
  if (keslin_get_msg(static_cast<handle_t>(ch), &info) != 0 ||
      keslin_read_msg(static_cast<handle_t>(ch), info.id, 0, &rmsg) < 0)
    return 5;
  keslin_put_msg(static_cast<handle_t>(ch), info.id);
  fprintf(stderr, "reply=%s\n", reply);
  return 0;
}

// Tries the simulator's control socket (apps run in the run directory).
int control() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, "ctl/control.sock");
  bool answered = false;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const char req[] = "{\"op\": \"apps\"}\n";
    char buf[64];
    answered = send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0 && recv(fd, buf, sizeof buf, 0) > 0;
  }
  fprintf(stderr, "control: %s\n", answered ? "answered" : "refused");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "print";
  if (!strcmp(mode, "print")) {
    fprintf(stderr, "testapp: on stderr, %u-bit\n", static_cast<unsigned>(sizeof(void*) * 8));
    printf("testapp: on stdout\n");
    return 3;
  }
  if (!strcmp(mode, "abort")) {
    fprintf(stderr, "testapp: aborting\n");
    abort();
  }
  if (!strcmp(mode, "exit127")) keslin_exit(127);
  if (!strcmp(mode, "echo") && argc > 2) return echo(argv[2]);
  if (!strcmp(mode, "mmio")) return mmio();
  if (!strcmp(mode, "control")) return control();
  if (!strcmp(mode, "memref") && argc > 2) return memref(argv[2]);
  return 1;
}
