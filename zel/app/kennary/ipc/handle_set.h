#pragma once

// A kernel handle set whose entries are channels. Each entry holds one
// reference to its channel, which is also the entry's cookie.

#include "handle.h"

namespace ipc {

constexpr uint32_t ALL_EVENTS = 0xffffffffu;

struct HandleSet {
  handle_t handle;
};

KipcError handle_set_create(HandleSet *out);
void handle_set_close(HandleSet *hs);
KipcError handle_set_add(HandleSet *hs, Channel *c, uint32_t mask);
KipcError handle_set_mask(HandleSet *hs, Channel *c, uint32_t mask);
// Takes the channel out and drops the entry's reference.
KipcError handle_set_remove(HandleSet *hs, Channel *c);
// Waits without time-out for the next event.
KipcError handle_set_wait(HandleSet *hs, uevent *ev);

}  // namespace ipc
