#pragma once

// Client of the coprocessor platform service "dev/ssmt": one 8-byte request
// {0, value}, one 8-byte reply whose second word is the status.

#include <stdint.h>

// Connects to "dev/ssmt", waiting for the port; 0 or the connect error.
int ssmt_client_init(void);
// The service's status for `value`, or the code of a failed exchange (after
// which the session is reopened).
int ssmt_request(uint32_t value);
