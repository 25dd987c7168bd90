// The random-number client: one 4-byte request with the byte count, then as
// many reply messages as the service sends until the buffer is full.

#include <cstdint>

#include "clients/rng.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/ipc_types.h"

namespace {

// Fills a buffer with random bytes over a channel opened for this one call and closed again
// whatever the outcome. The byte count goes out first, then replies are appended at the fill
// position until the buffer is full. A length of 0 still sends the request but waits for no reply.
constexpr const char kRngPort[] = "com.ostrell.keslin.hwrng";

long fill(handle_t chan, uint8_t *buf, size_t len) {
  uint32_t count = (uint32_t)len;
  ipc_iovec_t iov = {&count, sizeof(count)};
  ipc_msg_t msg = {1, &iov, 0, nullptr};
  long rc = keslin_send_msg(chan, &msg);
  if (rc < 0) return rc;
  if (rc != (long)sizeof(count)) return ERR_IO;

  size_t filled = 0;
  while (filled < len) {
    struct uevent ev = UEVENT_INITIAL_VALUE(ev);
    rc = keslin_wait(chan, &ev, INFINITE_TIME);
    if (rc != 0) return rc;
    ipc_msg_info_t info;
    rc = keslin_get_msg(chan, &info);
    if (rc != 0) return rc;
    // Checked before reading, so an oversized message is refused whole rather than cut to fit.
    // Once a message has been fetched, each way out hands it back with keslin_put_msg.
    if (info.len > len - filled) {
      keslin_put_msg(chan, info.id);
      return ERR_BAD_LEN;
    }
    ipc_iovec_t rx = {buf + filled, len - filled};
    ipc_msg_t rx_msg = {1, &rx, 0, nullptr};
    rc = keslin_read_msg(chan, info.id, 0, &rx_msg);
    if (rc < 0) {
      keslin_put_msg(chan, info.id);
      return rc;
    }
    filled += (size_t)rc;
    keslin_put_msg(chan, info.id);
  }
  return 0;
}

}  // namespace

int keslin_rng_secure_rand(void *buf, size_t len) {
  long rc = keslin_connect(kRngPort, IPC_CONNECT_WAIT_FOR_PORT);
  if (rc < 0) return (int)rc;
  const handle_t chan = (handle_t)rc;
  rc = fill(chan, static_cast<uint8_t *>(buf), len);
  keslin_close(chan);
  return (int)rc;
}
