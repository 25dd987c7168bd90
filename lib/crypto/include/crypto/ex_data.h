#pragma once

// Extra data carried by some library objects: a handle that points to a
// stack of slot values, null while the object has none.

#include <cstdint>

#include "crypto/stack.h"

struct ex_data_func;

struct ex_data_class {
  ex_data_func *funcs;   // registered callbacks
  uint32_t num_funcs;
  uint8_t num_reserved;  // slots reserved ahead of the registered ones
};

typedef flx_stack *ex_data_handle;

// Releases the slot stack of |*ad| (not the slot values) and nulls the
// handle; a null handle is left alone.
void CRYPTO_free_ex_data(ex_data_class *ex_data_class, void *obj, ex_data_handle *ad);
