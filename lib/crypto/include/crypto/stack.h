#pragma once

// A growable array of element pointers. The stack owns its array; the
// elements belong to whoever uses the stack.

#include <cstddef>

typedef int (*stack_cmp_func)(const void *const *a, const void *const *b);

struct flx_stack {
  size_t count;         // elements in use
  void **items;         // |capacity| slots
  int sorted;           // cleared by every push
  size_t capacity;
  stack_cmp_func compare;  // unused: always null
};

// An empty stack with 4 zeroed slots, or null.
flx_stack *stack_new(void);

// Appends |item| and returns the new count; 0 (stack unchanged) when the
// stack is full (2^31 - 1 elements, error (14, 69)) or cannot grow.
size_t stack_push(flx_stack *st, void *item);

// Calls |release| on every non-null element in index order, then wipes and
// frees the array and the stack. A null stack does nothing.
void stack_pop_free(flx_stack *st, void (*release)(void *));
