#pragma once

// The key manager's user key of this deployment: eight 32-bit words that the
// driver writes one by one into KM_KEY_DATA words 8..15 before every PRF
// block (so the key is never assembled in memory). The engine binds the key
// it loads from them to the device's root secret, so the same words give
// different PRF keys on different devices. The profile carries the same
// value as "dolvane.km_user_key" (the words as little-endian bytes, in hex).
#define SSS_KM_USER_KEY_W0 0x3c9a51e7u
#define SSS_KM_USER_KEY_W1 0x8d02f6b4u
#define SSS_KM_USER_KEY_W2 0x17e4c85au
#define SSS_KM_USER_KEY_W3 0xa56b3d90u
#define SSS_KM_USER_KEY_W4 0x4f18e27cu
#define SSS_KM_USER_KEY_W5 0xd2307a1bu
#define SSS_KM_USER_KEY_W6 0x69c5b43eu
#define SSS_KM_USER_KEY_W7 0xe08f1d65u
