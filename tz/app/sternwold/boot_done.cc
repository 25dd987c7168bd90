// The boot-done service: one method that sets the app-wide latch.

#include "boot_done.h"

// Answers the boot_done call by setting a flag shared with the rest of the app; nothing here
// clears it, so repeated calls also succeed.
uint8_t boot_done_latch;

namespace {

class BootDone : public kidl::ServiceObject, public IBootDone {
 public:
  BootDone() : ServiceObject(BOOT_DONE_PORT, BOOT_DONE_MSG_MAX_SIZE, &IBootDone_table) {}
  int boot_done() override {
    boot_done_latch = 1;
    return 0;
  }

 protected:
  // Channels hold an Interface pointer, not a BootDone pointer, and the thunks cast back from
  // exactly that type.
  kidl::Interface *interface_part() override { return static_cast<IBootDone *>(this); }
};

}  // namespace

int boot_done_service_init(kipc_hset *hset) {
  static BootDone *const service = new BootDone();
  return kidl::add_service(hset, service);
}
