// The per-process error queue: a ring of 16 entries, one slot always empty.

#include "crypto/err.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kSlots = 16;

struct error_entry {
  const char *file;  // not owned
  uint32_t packed;
  uint16_t line;
};

struct error_queue {
  error_entry errors[kSlots];
  uint32_t top;     // newest entry
  uint32_t bottom;  // slot just before the oldest entry
};

error_queue *g_queue = nullptr;

// The queue, created zero-filled on first use; null when the heap refuses.
error_queue *queue_state() {
  if (g_queue == nullptr) g_queue = static_cast<error_queue *>(std::calloc(1, sizeof(error_queue)));
  return g_queue;
}

}  // namespace

void error_queue_put(uint32_t library, uint32_t reason, const char *file, unsigned line) {
  error_queue *q = queue_state();
  if (q == nullptr) return;
  q->top = (q->top + 1) % kSlots;
  if (q->top == q->bottom) q->bottom = (q->bottom + 1) % kSlots;
  error_entry *e = &q->errors[q->top];
  e->file = file;
  e->packed = FLX_ERR_PACK(library, reason);
  e->line = (uint16_t)line;
}

uint32_t error_queue_get(void) {
  error_queue *q = queue_state();
  if (q == nullptr || q->top == q->bottom) return 0;
  uint32_t i = (q->bottom + 1) % kSlots;
  uint32_t code = q->errors[i].packed;
  std::memset(&q->errors[i], 0, sizeof(q->errors[i]));
  q->bottom = i;
  return code;
}

uint32_t error_queue_peek_last(void) {
  error_queue *q = queue_state();
  if (q == nullptr || q->top == q->bottom) return 0;
  return q->errors[q->top].packed;
}

void error_queue_clear(void) {
  error_queue *q = queue_state();
  if (q == nullptr) return;
  std::memset(q->errors, 0, sizeof(q->errors));
  q->top = 0;
  q->bottom = 0;
}
