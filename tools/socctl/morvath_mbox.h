#pragma once

// One mailbox command to a morvath port, sent as that port's client identity
// (the SoC profile's morvath.client_uuid.<port>), with an optional 4096-byte
// page attached. 0 once the reply is in *rsp; otherwise the reason is printed
// and the result is socctl's exit status.

#include <cstdint>
#include <string>
#include <vector>

#include "mbox.h"
#include "socctl.h"

int morvath_mbox_call(const socctl::Context& ctx, const std::string& port,
                      const std::vector<uint32_t>& words, uint8_t* page, mbox_rsp* rsp,
                      uint32_t lead = 0, uint32_t timeout_ms = 10000);
