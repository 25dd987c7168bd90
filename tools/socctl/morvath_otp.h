#pragma once

// socctl's view of the coprocessor's fuse fields (cmd_morvath.cc), for the
// otp command: every field decoded, or the named ones; key rows only as
// programmed or blank and their fingerprint. Returns socctl's exit status.

#include <string>
#include <vector>

#include "socctl.h"

int morvath_otp_fields(const socctl::Context& ctx, const std::vector<std::string>& names);
