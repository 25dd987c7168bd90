#pragma once

// The discrete-chip client library: the production state of the chip and the
// provisioning of the key-attestation key into its key-store app.

#include <cstddef>
#include <cstdint>

// Asks the chip whether it is in production. Returns 0 with *production
// written, or -1 (nothing written).
int qiv_check_production_state(bool* production);

// Hands key_len bytes at key to the key-store app as its preshared secret.
// Returns 0 when the app accepted it, else -1. The request's copy of the key
// is wiped before it is freed.
int qiv_provision_kak(const uint8_t* key, size_t key_len);
