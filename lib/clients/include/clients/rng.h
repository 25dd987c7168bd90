#pragma once

// Client of the OS random-number service "com.ostrell.keslin.hwrng".

#include <cstddef>

// Fills buf with len random bytes. 0 when the buffer was filled completely,
// otherwise a negative OS result code: that of a failed connect, send, wait,
// message fetch or read, ERR_IO when the request was not sent whole, or
// ERR_BAD_LEN when a reply is longer than the bytes still wanted. Opens and
// closes its own channel on every call.
int keslin_rng_secure_rand(void *buf, size_t len);
