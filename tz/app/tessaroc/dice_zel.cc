/*
 * Binds the shared derivation templates of dice_flow to the coprocessor app's operations. The two
 * public functions hand their arguments to a template instantiated with a stateless struct of
 * static functions, and the template calls back through that struct into the app. The context
 * pointer travels unchanged along this path, and result codes come back the same way.
 */
#include "dice_zel.h"

#include "dice_flow.h"

namespace {

struct zel_platform {
  using Context = dice_zel_ctx*;
  // The certificate operation takes the current layer's seed as well as the next layer's, so the
  // flow has to supply both.
  static constexpr bool kAuthoritySeed = true;

  static int hash(Context ctx, const uint8_t* data, size_t size, uint8_t* out) {
    return dice_zel_hash(ctx, data, size, out);
  }
  static int kdf(Context ctx, size_t len, const uint8_t* key, size_t key_size,
                 const uint8_t* salt, size_t salt_size, const uint8_t* info, size_t info_size,
                 uint8_t* out) {
    return dice_zel_kdf(ctx, len, key, key_size, salt, salt_size, info, info_size, out);
  }
  static int cert(Context ctx, const uint8_t* subject_seed, const uint8_t* authority_seed,
                  const dice_input_values* in, size_t capacity, uint8_t* buf, size_t* out_len) {
    return dice_build_template_cert(ctx, subject_seed, authority_seed, in, capacity, buf,
                                    out_len);
  }
  // The app's function takes the size before the pointer, the reverse of this one.
  static void clear(Context ctx, void* p, size_t size) { dice_clear_memory(ctx, size, p); }
};

}  // namespace

int dice_layer_derive(dice_zel_ctx* ctx, const uint8_t cdi_attest[DICE_CDI_SIZE],
                      const uint8_t cdi_seal[DICE_CDI_SIZE], const dice_input_values* inputs,
                      size_t cert_size, uint8_t* cert, size_t* cert_actual_size,
                      uint8_t next_cdi_attest[DICE_CDI_SIZE],
                      uint8_t next_cdi_seal[DICE_CDI_SIZE]) {
  return dice_flow::layer_derive<zel_platform>(ctx, cdi_attest, cdi_seal, inputs, cert_size, cert,
                                               cert_actual_size, next_cdi_attest, next_cdi_seal);
}

int dice_derive_cert_id(dice_zel_ctx* ctx, const uint8_t* public_key, size_t key_size,
                        uint8_t id[DICE_ID_SIZE]) {
  return dice_flow::derive_cert_id<zel_platform>(ctx, public_key, key_size, id);
}
