// Production state of the discrete chip and KAK provisioning.

#define KLOG_TAG "libqiv"

#include "qiv/qiv.h"

#include <string>

#include "kipc/log.h"
#include "pellix/app/lockforge/lockforge.pb.h"
#include "pellix/app/ovb/ovb.pb.h"
#include "qiv/qiv_clients.h"

using pellix::app::lockforge::ProvisionPresharedSecretRequest;
using pellix::app::lockforge::ProvisionPresharedSecretResponse;
using pellix::app::ovb::GetStateRequest;
using pellix::app::ovb::GetStateResponse;

// Each function fetches the app's shared client record, sends one request through the stub of the
// chip app concerned, and turns a failure into -1 after logging its cause. A record that could not
// be allocated is given the transport error status, so it takes the same path as a failed call.
int qiv_check_production_state(bool* production) {
  GetStateRequest request;
  GetStateResponse response;
  qiv_clients* clients = qiv_get_clients();
  uint32_t status = clients ? clients->ovb.GetState(request, &response) : CHIP_APP_TRANSPORT_ERROR;
  if (status != CHIP_APP_SUCCESS) {
    KLOG("Failed to access state: %u\n", status);
    return -1;
  }
  *production = response.production();
  return 0;
}

int qiv_provision_kak(const uint8_t* key, size_t key_len) {
  ProvisionPresharedSecretRequest request;
  ProvisionPresharedSecretResponse response;
  request.set_preshared_secret(key, key_len);
  qiv_clients* clients = qiv_get_clients();
  uint32_t status = clients ? clients->lockforge.ProvisionPresharedSecret(request, &response)
                            : CHIP_APP_TRANSPORT_ERROR;
  // The runtime frees its strings without clearing them.
  std::string* secret = request.mutable_preshared_secret();
  // Growing to the capacity does not reallocate, and it lets the wipe cover the whole buffer, not
  // just the key's length. It comes before the status checks because their failure branches
  // return.
  secret->resize(secret->capacity());
  qiv_wipe(secret->data(), secret->size());
  secret->clear();

  if (status != CHIP_APP_SUCCESS) {
    KLOG("Failed to set KAK (app status): %u\n", status);
    return -1;
  }
  // The call can succeed while the app refuses the key, so the reply body is checked as well.
  if (response.error_code() != 0) {
    KLOG("Failed to set KAK (KM error): %d\n", response.error_code());
    return -1;
  }
  return 0;
}
