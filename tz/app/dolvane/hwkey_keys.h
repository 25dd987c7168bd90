#pragma once

// hwkey's eight key slots: three direct (the key-attestation key and the two
// rescue keys derived from it) and five opaque ones, whose owner receives a
// token that the app's AES service redeems for the key behind it.

#include "hwkey.h"

#define HWKEY_KEY_SLOT_COUNT 8u
extern const struct hwkey_keyslot hwkey_key_slot_table[HWKEY_KEY_SLOT_COUNT];

#define APPLOADER_DERIVED_ENCRYPTION_KEY_LEN 16u

uint32_t get_km_kak_key(const struct hwkey_keyslot *slot, uint8_t *kbuf, size_t kbuf_len,
                        size_t *klen);
uint32_t get_varko_rescue_kak_key(const struct hwkey_keyslot *slot, uint8_t *kbuf,
                                  size_t kbuf_len, size_t *klen);
