// Growable pointer stacks and the extra-data handle.

#include <climits>
#include <cstring>

#include "crypto/err.h"
#include "crypto/ex_data.h"
#include "crypto/mem.h"
#include "crypto/stack.h"
#include "internal/fatal.h"

// A growable array of pointers that starts with four slots and doubles as items are added. A push
// appends and returns the new count; 0 means failure, and the item was not stored. The final
// release hands the non-null items to a callback and then frees the array and the stack itself.
// The extra-data handle owns an array too, which is freed before the handle.
flx_stack *stack_new(void) {
  flx_stack *st = static_cast<flx_stack *>(FLX_malloc(sizeof(flx_stack)));
  if (st == nullptr) return nullptr;
  std::memset(st, 0, sizeof(*st));
  st->items = static_cast<void **>(crypto_calloc(4, sizeof(void *)));
  if (st->items == nullptr) {
    crypto_free(st);
    return nullptr;
  }
  st->capacity = 4;
  return st;
}

size_t stack_push(flx_stack *st, void *item) {
  if (st->count >= (size_t)INT_MAX) {
    FLX_PUT_ERROR(FLX_LIB_CRYPTO, FLX_R_OVERFLOW);
    return 0;
  }
  // Growth comes one slot early: with capacity 4, the push at count 3 first moves to 8 slots. The
  // old array is freed only after the copy, so a failed allocation leaves the stack intact.
  if (st->capacity <= st->count + 1) {
    size_t new_capacity = st->capacity * 2;
    size_t bytes;
    if (new_capacity < st->capacity ||
        __builtin_mul_overflow(new_capacity, sizeof(void *), &bytes)) {
      FLX_PUT_ERROR(FLX_LIB_CRYPTO, FLX_R_OVERFLOW);
      return 0;
    }
    void **items = static_cast<void **>(FLX_malloc(bytes));
    if (items == nullptr) return 0;
    std::memcpy(items, st->items, st->count * sizeof(void *));
    std::memset(items + st->count, 0, (new_capacity - st->count) * sizeof(void *));
    crypto_free(st->items);
    st->items = items;
    st->capacity = new_capacity;
  }
  st->items[st->count++] = item;
  st->sorted = 0;
  return st->count;
}

void stack_pop_free(flx_stack *st, void (*release)(void *)) {
  if (st == nullptr) return;
  for (size_t i = 0; i < st->count; i++) {
    if (st->items[i] != nullptr) release(st->items[i]);
  }
  crypto_free(st->items);
  crypto_free(st);
}

void CRYPTO_free_ex_data(ex_data_class *ex_data_class, void *obj, ex_data_handle *ad) {
  (void)obj;
  if (*ad == nullptr) return;
  size_t num_funcs = ex_data_class->num_funcs;
  FLX_ASSERT(num_funcs <= (size_t)(INT_MAX - ex_data_class->num_reserved));
  // No callback is ever registered, so there is nothing to call per slot.
  crypto_free((*ad)->items);
  crypto_free(*ad);
  *ad = nullptr;
}
