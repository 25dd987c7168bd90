// HKDF (RFC 5869): the extract step. The expand step, HKDF_expand, is the
// core's (crypto/hmac.h); DICE-style callers run extract, then expand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/hmac.h"

// PRK = HMAC-Hash(salt, secret). out_key must hold the digest's md_size
// bytes; *out_len receives md_size. An empty salt is the RFC's default salt
// of md_size zero bytes. Returns 1, or 0 with (31, 28) when HMAC fails.
int HKDF_extract(uint8_t* out_key, size_t* out_len, const digest_method* digest,
                 const uint8_t* secret, size_t secret_len, const uint8_t* salt,
                 size_t salt_len);
