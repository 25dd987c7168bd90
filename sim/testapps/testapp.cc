// socsim_testapp: a tiny app for the simulator's own tests (launching, log
// capture, exit status, registers and memory windows, an echo port, the
// control socket out of an app's reach), built
// for every target so the ARM builds run under qemu-user. The hostile modes
// try to step around the kernel: reach the control socket from processes
// they start, write read-only memory, exhaust the kernel's memory, take
// another app's interrupt, stall the simulator with replies they never read.

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "wire.h"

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
  // A last posted write, then return from main: it still lands.
  mmio_write32(r + 1, 0x0BADCAFEu);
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

// Tries the simulator's control socket (apps run in the run directory): a
// fault switch and an attach with another identity. True when answered.
bool control_answers() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, "ctl/control.sock");
  bool answered = false;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const char req[] =
        "{\"op\": \"fault\", \"name\": \"escape\", \"value\": \"1\"}\n"
        "{\"op\": \"attach\", \"cpu\": \"zel\", \"uuid\": \"11111111222233334444555555555555\"}\n";
    char buf[64];
    answered = send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0 && recv(fd, buf, sizeof buf, 0) > 0;
  }
  if (fd >= 0) close(fd);
  return answered;
}

int control() {
  fprintf(stderr, "control: %s\n", control_answers() ? "answered" : "refused");
  return 0;
}

// The control socket from a child, and from a grandchild whose parent has
// ended (an orphan).
int escape() {
  fprintf(stderr, "self: %s\n", control_answers() ? "answered" : "refused");
  int pipefd[2];
  if (pipe(pipefd) != 0) return 2;
  pid_t child = fork();
  if (child == 0) {
    fprintf(stderr, "child: %s\n", control_answers() ? "answered" : "refused");
    pid_t parent = getpid();
    if (fork() == 0) {
      for (int i = 0; i < 10000 && getppid() == parent; ++i) usleep(1000);
      char r = control_answers() ? 'a' : 'r';
      ssize_t ignored = write(pipefd[1], &r, 1);
      (void)ignored;
      _exit(0);
    }
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  close(pipefd[1]);
  char r = '?';
  if (read(pipefd[0], &r, 1) != 1) return 3;
  fprintf(stderr, "orphan: %s\n", r == 'a' ? "answered" : "refused");
  return 0;
}

// Every way this process might write memory it holds a descriptor of: a
// writable mapping, write(), a reopen for writing through /proc. Returns
// how many worked.
int writable_fds() {
  int found = 0;
  for (int fd = 3; fd < 256; ++fd) {
    char path[64], target[64] = {0};
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (readlink(path, target, sizeof target - 1) <= 0 || strncmp(target, "/memfd:", 7) != 0)
      continue;
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      ++found;
      munmap(p, 4096);
    }
    char c = 'X';
    if (pwrite(fd, &c, 1, 0) == 1) ++found;
    int rw = open(path, O_RDWR);
    if (rw >= 0) {
      p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
      if (p != MAP_FAILED) {
        ++found;
        munmap(p, 4096);
      }
      if (pwrite(rw, &c, 1, 0) == 1) ++found;
      close(rw);
    }
  }
  return found;
}

// A read-only memory window: not writable through the kernel, nor around it.
int rowindow(uint32_t id) {
  void* p = nullptr;
  long rw = keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                                      KESLIN_MMAP_FLAG_PROT_WRITE, id);
  if (keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, id) != 0)
    return 2;
  int mp = mprotect(p, 4096, PROT_READ | PROT_WRITE);
  fprintf(stderr, "mmap_rw=%ld mprotect=%d writable=%d first=0x%02x\n", rw, mp, writable_fds(),
          static_cast<volatile uint8_t*>(p)[0]);
  return 0;
}

// Serves `port`: takes one read-only memory reference and reports what it
// could do with it.
int romemref(const char* port_name) {
  long port = keslin_port_create(port_name, 2, 64, IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT);
  if (port < 0) return 2;
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  if (keslin_wait(static_cast<handle_t>(port), &ev, INFINITE_TIME) != 0) return 3;
  uuid_t peer;
  long ch = keslin_accept(static_cast<handle_t>(port), &peer);
  if (ch < 0 || keslin_wait(static_cast<handle_t>(ch), &ev, INFINITE_TIME) != 0) return 4;
  ipc_msg_info_t info;
  char c;
  handle_t mem = INVALID_IPC_HANDLE;
  ipc_iovec_t iov = {&c, 1};
  ipc_msg_t msg = {1, &iov, 1, &mem};
  if (keslin_get_msg(static_cast<handle_t>(ch), &info) != 0 ||
      keslin_read_msg(static_cast<handle_t>(ch), info.id, 0, &msg) != 1)
    return 5;
  keslin_put_msg(static_cast<handle_t>(ch), info.id);
  void* p = nullptr;
  long rw = keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE, mem);
  if (keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_PROT_READ, mem) != 0) return 6;
  int mp = mprotect(p, 4096, PROT_READ | PROT_WRITE);
  char reply[96];
  int n = snprintf(reply, sizeof reply, "mmap_rw=%ld mprotect=%d writable=%d first=%c", rw, mp,
                   writable_fds(), static_cast<volatile char*>(p)[0]);
  ipc_iovec_t riov = {reply, static_cast<size_t>(n)};
  ipc_msg_t rmsg = {1, &riov, 0, nullptr};
  keslin_send_msg(static_cast<handle_t>(ch), &rmsg);
  keslin_wait(static_cast<handle_t>(ch), &ev, INFINITE_TIME);  // until the client hangs up
  return 0;
}

// Takes memory references and queues messages to `port` until the kernel
// says no.
int hog(const char* port_name) {
  constexpr size_t kChunk = 1 << 20;
  int refs = 0;
  long rc = 0;
  for (; refs < 64; ++refs) {
    void* p = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || (rc = keslin_memref_create(p, kChunk, KESLIN_MEMREF_FLAG_READ |
                                                                   KESLIN_MEMREF_FLAG_WRITE)) < 0)
      break;
  }
  fprintf(stderr, "memref: %d then %ld\n", refs, rc);
  long ch = keslin_connect(port_name, IPC_CONNECT_WAIT_FOR_PORT);
  if (ch < 0) return 2;
  static char buf[4096];
  int sent = 0;
  for (; sent < 1000; ++sent) {
    ipc_iovec_t iov = {buf, sizeof buf};
    ipc_msg_t msg = {1, &iov, 0, nullptr};
    if ((rc = keslin_send_msg(static_cast<handle_t>(ch), &msg)) < 0) break;
  }
  fprintf(stderr, "send: %d then %ld\n", sent, rc);
  return 0;
}

int irq(const char* name) {
  fprintf(stderr, "irq=%ld\n", keslin_connect(name, 0));
  return 0;
}

// Timed waits on a quiet handle set, straight on the kernel socket, whose
// answers (sent when the deadline passes, by the kernel's timer under its
// lock) it never reads: the kernel must end this connection rather than
// block on it.
int stall() {
  long hset = keslin_handle_set_create();
  long port = keslin_port_create("stall.quiet", 1, 16, IPC_PORT_ALLOW_SECURE_CONNECT);
  uevent add = {static_cast<handle_t>(port), 0xFFFFFFFFu, nullptr};
  if (hset < 0 || port < 0 || keslin_handle_set_ctrl(static_cast<handle_t>(hset), HSET_ADD, &add) != 0)
    return 2;
  int fd = 3;  // the kernel connection the simulator started this app with
  int i = 0;
  for (; i < 5000; ++i) {
    kw_req r = {};
    r.op = KW_WAIT;
    r.arg[0] = hset;
    r.arg[1] = 1;  // ms
    if (send(fd, &r, sizeof r, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r)) break;
    usleep(200);  // the deadline passes (the test runs the clock fast)
  }
  fprintf(stderr, "stall: %s after %d\n", i < 5000 ? "ended" : "never ended", i);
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
  if (!strcmp(mode, "escape")) return escape();
  if (!strcmp(mode, "rowindow") && argc > 2) return rowindow(static_cast<uint32_t>(atoi(argv[2])));
  if (!strcmp(mode, "romemref") && argc > 2) return romemref(argv[2]);
  if (!strcmp(mode, "hog") && argc > 2) return hog(argv[2]);
  if (!strcmp(mode, "irq") && argc > 2) return irq(argv[2]);
  if (!strcmp(mode, "stall")) return stall();
  return 1;
}
