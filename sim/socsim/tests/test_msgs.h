#pragma once

// String messages for the simulator's tests, through the shim of the
// current client.

#include <string>

#include "keslin/syscalls.h"

namespace socsim_test {

// Sends `s`, with one memory handle when `mem` is given.
inline long send_str(handle_t h, const std::string& s, handle_t* mem = nullptr) {
  ipc_iovec_t iov = {const_cast<char*>(s.data()), s.size()};
  ipc_msg_t msg = {1, &iov, mem ? 1u : 0u, mem};
  return keslin_send_msg(h, &msg);
}

// Waits up to `timeout_ms` for the next message, then gets, reads and
// releases it; "<none>" when there is none.
inline std::string wait_str(handle_t h, uint32_t timeout_ms) {
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  if (keslin_wait(h, &ev, timeout_ms) != 0 || !(ev.event & IPC_HANDLE_POLL_MSG)) return "<none>";
  ipc_msg_info_t info;
  if (keslin_get_msg(h, &info) != 0) return "<none>";
  std::string s(info.len, '\0');
  ipc_iovec_t iov = {s.data(), s.size()};
  ipc_msg_t msg = {1, &iov, 0, nullptr};
  keslin_read_msg(h, info.id, 0, &msg);
  keslin_put_msg(h, info.id);
  return s;
}

}  // namespace socsim_test
