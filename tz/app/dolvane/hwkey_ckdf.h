#pragma once

// CKDF: the counter-mode key derivation of NIST SP 800-108 with AES-CMAC as
// its PRF: CMAC(secret, BE32(i) || fixed_input) for i = 1, 2, ... cut to
// out_len bytes. The secret is the AES key (16 or 32 bytes). 0 on success,
// 1 on failure (the output is then undefined).

#include <stddef.h>
#include <stdint.h>

int CKDF(uint8_t *out_key, size_t out_len, const uint8_t *secret, size_t secret_len,
         const uint8_t *fixed_input, size_t fixed_input_len);
