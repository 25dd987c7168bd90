#pragma once

// sendmsg/recvmsg with file descriptors (SCM_RIGHTS), shared by the shim, the
// kernel, the control socket and the test client.

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keslin_wire {

constexpr unsigned kMaxFds = 4;

// Non-blocking receive attempts before a receive sleeps.
constexpr int kSpinPolls = 200;

// Sends one message of `niov` buffers with up to kMaxFds descriptors.
inline ssize_t send_fds(int sock, iovec* iov, size_t niov, const int* fds, unsigned nfds,
                        int flags = 0) {
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = niov;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (nfds > kMaxFds) return -1;
  if (nfds) {
    mh.msg_control = cbuf;
    mh.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
  }
  ssize_t n;
  do n = sendmsg(sock, &mh, MSG_NOSIGNAL | flags);
  while (n < 0 && errno == EINTR);
  return n;
}

// Receives one message; descriptors land in fds[0..*nfds) (extra ones are
// closed). *truncated reports a cut message or cut control data.
inline ssize_t recv_fds(int sock, iovec* iov, size_t niov, int* fds, unsigned* nfds,
                        bool* truncated = nullptr) {
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = niov;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * kMaxFds)];
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  // The peer usually answers within microseconds: poll briefly before
  // sleeping, so a reply does not pay for waking an idle CPU.
  ssize_t n = -1;
  for (int spin = 0; spin < kSpinPolls; ++spin) {
    n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    do n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
  }
  unsigned got = 0;
  if (n >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t cnt = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < cnt; ++i) {
        int f;
        memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
        if (got < kMaxFds) fds[got++] = f;
        else close(f);
      }
    }
  }
  *nfds = got;
  if (truncated) *truncated = n >= 0 && (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
  return n;
}

}  // namespace keslin_wire
