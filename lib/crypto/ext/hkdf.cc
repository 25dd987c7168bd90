// HKDF extract over any digest method.
#include "crypto/hkdf.h"

#include <cstring>

#include "crypto/err.h"
#include "internal/fatal.h"

int HKDF_extract(uint8_t* out_key, size_t* out_len, const digest_method* digest,
                 const uint8_t* secret, size_t secret_len, const uint8_t* salt,
                 size_t salt_len) {
  hmac_ctx ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  uint32_t len = 0;
  // A zero-length salt keys HMAC with the empty key, which HMAC pads with
  // zeros: the same as md_size zero bytes.
  int ok = HMAC_Init_ex(&ctx, salt, salt_len, digest);
  if (ok) {
    hmac_update(&ctx, secret, secret_len);
    ok = hmac_finish(&ctx, out_key, &len);
  }
  hmac_ctx_wipe(&ctx);
  if (!ok) {
    FLX_PUT_ERROR(FLX_LIB_HKDF, FLX_R_HKDF_HMAC_FAILED);
    return 0;
  }
  FLX_ASSERT(len == digest->md_size);
  *out_len = len;
  return 1;
}
