// Server table of the IBootDone interface.

#include "boot_done.h"

namespace {
const kidl::Method kMethods[] = {
    {"boot_done", sizeof(kidl::Empty), 0, kidl::call<IBootDone, &IBootDone::boot_done>},
};
}  // namespace

const kidl::InterfaceTable IBootDone_table = {"IBootDone", kMethods, 1};
