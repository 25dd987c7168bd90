/*
 * Builds the two software versions of the layer derivation by plugging SHA-512, HKDF and a
 * certificate builder into dice_flow::layer_derive. The platform structs supply those operations,
 * and the flow calls back through them into dice_build_cert once the next CDIs and seeds exist.
 * Both certificate builders fill in an authority, the signing key with its algorithm, and share
 * build_cert and build_signed_cert from there on. In the Ed25519 chain the authority seed comes
 * from the current attestation CDI and the subject seed from the next one, so one certificate's
 * subject key signs the next certificate. The ES384 build signs with the private key from its
 * context instead.
 */
#include "dice_sw.h"

#include <cstddef>

#include "cose.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/sha512.h"
#include "dice_flow.h"
#include "p384.h"

namespace {

// The state is wiped because the flow hashes inputs that contain the hidden value. No step here
// reports failure, so the result is DICE_OK for every input.
int sw_hash(const uint8_t* data, size_t size, uint8_t out[DICE_HASH_SIZE]) {
  sha512_state state;
  sha512_init(&state);
  sha512_update(&state, data, size);
  sha512_final_impl(out, DICE_HASH_SIZE, &state);
  dice_wipe(&state, sizeof(state));
  return DICE_OK;
}

// The operations both software builds share; C is the build's context.
template <class C>
struct sw_platform {
  using Context = C;
  static int hash(C, const uint8_t* data, size_t size, uint8_t* out) {
    return sw_hash(data, size, out);
  }
  // Returns DICE_OK, which is 0, on success, as the flow expects of its operations.
  static int kdf(C, size_t len, const uint8_t* key, size_t key_size, const uint8_t* salt,
                 size_t salt_size, const uint8_t* info, size_t info_size, uint8_t* out) {
    return dice_hkdf_derive(len, key, key_size, salt, salt_size, info, info_size, out);
  }
  static void clear(C, void* p, size_t size) { dice_wipe(p, size); }
};

// With kAuthoritySeed false the flow never fills the authority seed it passes, so cert leaves that
// parameter unnamed and must not read it.
struct es384_platform : sw_platform<const zel_dice_artifacts*> {
  static constexpr bool kAuthoritySeed = false;
  static int cert(Context ctx, const uint8_t* subject_seed, const uint8_t*,
                  const dice_input_values* in, size_t capacity, uint8_t* buf, size_t* out_len) {
    return dice_es384::dice_build_cert(ctx, subject_seed, in, capacity, buf, out_len);
  }
};

struct ed25519_platform : sw_platform<std::nullptr_t> {
  static constexpr bool kAuthoritySeed = true;
  static int cert(Context, const uint8_t* subject_seed, const uint8_t* authority_seed,
                  const dice_input_values* in, size_t capacity, uint8_t* buf, size_t* out_len) {
    // The flow passes the subject seed first, while dice_build_cert takes the authority seed
    // first. Both have the same type, so the compiler would not notice a swap.
    return dice_ed25519::dice_build_cert(authority_seed, subject_seed, in, capacity, buf, out_len);
  }
};

// The key that signs a certificate.
struct authority {
  // Chooses the protected header and the signature size, so it has to agree with sign.
  int64_t alg;
  const uint8_t* public_key;
  size_t public_key_len;
  dice_sign_op sign;
  // Handed to sign untyped: the private key itself for Ed25519, a dice_es384_signer for ES384.
  void* signer;
};

// Writes 40 digits and leaves the last byte of hex alone, so the caller must pass a zeroed buffer
// to get a terminated string. On failure hex is not touched.
int id_hex(const uint8_t* public_key, size_t len, char hex[DICE_ID_HEX_SIZE]) {
  uint8_t id[DICE_ID_SIZE];
  const int rc = dice_sw::dice_derive_cert_id(nullptr, public_key, len, id);
  if (rc == DICE_OK) dice_id_to_hex(id, sizeof(id), hex, DICE_ID_HEX_SIZE - 1);
  return rc;
}

// The certificate of subject_pub signed by auth: its Sig_structure laid out
// in buf with the payload encoded in place, signed, then turned into the
// COSE_Sign1.
int build_signed_cert(const authority* auth, const uint8_t subject_pub[32],
                      const dice_input_values* in, size_t capacity, uint8_t* buf,
                      size_t* out_len) {
  char subject_hex[DICE_ID_HEX_SIZE] = {};
  char authority_hex[DICE_ID_HEX_SIZE] = {};
  if (id_hex(subject_pub, 32, subject_hex) != DICE_OK ||
      id_hex(auth->public_key, auth->public_key_len, authority_hex) != DICE_OK) {
    return DICE_PLATFORM_ERROR;
  }
  uint8_t cose_key[COSE_ED25519_KEY_SIZE];
  size_t cose_key_len = 0;
  uint8_t protected_hdr[COSE_PROTECTED_SCRATCH];
  size_t protected_len = 0;
  if (dice_cose_encode_public_key(subject_pub, sizeof(cose_key), cose_key, &cose_key_len) !=
          DICE_OK ||
      dice_protected_header_encode(auth->alg, sizeof(protected_hdr), protected_hdr,
                                   &protected_len) != DICE_OK) {
    return DICE_PLATFORM_ERROR;
  }
  // Stays zero for an inline configuration, where the payload encoder does not read it.
  uint8_t config_hash[DICE_HASH_SIZE] = {};
  if (in->config_type == DICE_CONFIG_TYPE_DESCRIPTOR) {
    sw_hash(in->config_desc, in->config_desc_size, config_hash);
  }

  size_t payload_len = 0;
  // Capacity 0 and a null buffer only measure. The result is dropped because DICE_BUFFER_TOO_SMALL
  // is the expected answer here; payload_len is what counts.
  dice_cwt_payload_encode(authority_hex, subject_hex, in, config_hash, cose_key, cose_key_len, 0,
                          nullptr, &payload_len);
  const size_t sig_len = cose_signature_size(auth->alg);
  size_t sig_structure_len = 0;
  // Runs before the payload is encoded or signed, so a short buffer costs no signature. The length
  // it returns then covers both the Sig_structure and the finished COSE_Sign1, and goes to the
  // caller as the size to retry with.
  int rc = dice_sign1_layout(protected_hdr, protected_len, nullptr, 0, payload_len, sig_len,
                             capacity, buf, &sig_structure_len);
  if (rc != DICE_OK) {
    *out_len = sig_structure_len;
    return rc;
  }
  // The payload is the last item of the Sig_structure. With a 3-byte protected header, no aad and
  // a 300-byte payload, the structure is 320 bytes and the payload starts at 20; in the COSE_Sign1
  // it starts at 9, so the finish step moves it down.
  const size_t payload_offset = sig_structure_len - payload_len;
  size_t written = 0;
  rc = dice_cwt_payload_encode(authority_hex, subject_hex, in, config_hash, cose_key,
                               cose_key_len, payload_len, buf + payload_offset, &written);
  if (rc != DICE_OK) return rc;
  // The layout has already written the payload's length into its head, so a second encoding of
  // another size would make the signed bytes inconsistent.
  if (written != payload_len) return DICE_PLATFORM_ERROR;

  // Sized for ES384, the longer of the two signatures; Ed25519 fills only the first 64 bytes. It
  // is kept outside buf because the finish step rewrites buf.
  uint8_t sig[COSE_ES384_SIG_SIZE];
  // Must come before dice_sign1_finish, which overwrites the Sig_structure in the same buffer.
  if (auth->sign(auth->signer, buf, sig_structure_len, sig) != DICE_OK) {
    return DICE_PLATFORM_ERROR;
  }
  return dice_sign1_finish(protected_hdr, protected_len, payload_offset, payload_len, sig,
                           sig_len, capacity, buf, out_len);
}

// Every certificate builder's first step, before any key work.
int start_cert(const dice_input_values* in, size_t* out_len) {
  *out_len = 0;
  // layer_derive has already checked its inputs, but a direct call to dice_build_cert has not. The
  // length is zeroed first, so rejected inputs and later key or signing failures report 0; out_len
  // must therefore not be null.
  return dice_check_inputs(in);
}

// The subject's Ed25519 key from its seed (only the public half is used),
// then the certificate.
int build_cert(const authority* auth, const uint8_t subject_seed[DICE_SEED_SIZE],
               const dice_input_values* in, size_t capacity, uint8_t* buf, size_t* out_len) {
  uint8_t subject_pub[32];
  uint8_t subject_priv[64];
  ed25519_seed_to_keypair(subject_pub, subject_priv, subject_seed);
  // Wiped before the certificate is built, so no return path further down can leave the subject's
  // private key on the stack.
  dice_wipe(subject_priv, sizeof(subject_priv));
  return build_signed_cert(auth, subject_pub, in, capacity, buf, out_len);
}

}  // namespace

// HKDF with SHA-512: extract condenses key and salt into prk, and expand stretches that with info
// to length bytes. HKDF allows at most 255 * 64 = 16320 bytes; the layer flow asks for 20 or 32.
int dice_hkdf_derive(size_t length, const uint8_t* key, size_t key_len, const uint8_t* salt,
                     size_t salt_len, const uint8_t* info, size_t info_len, uint8_t* out) {
  const digest_method* md = sha512_digest_method();
  uint8_t prk[FLX_SHA512_DIGEST_LEN];
  size_t prk_len = 0;
  // If extract fails, expand is skipped and prk is not used. The library reports success as
  // nonzero, the reverse of DICE_OK, hence the conversion at the end.
  const int ok = HKDF_extract(prk, &prk_len, md, key, key_len, salt, salt_len) &&
                 HKDF_expand(out, length, md, prk, prk_len, info, info_len);
  // Wiped on both outcomes, since prk is enough to recompute the output.
  dice_wipe(prk, sizeof(prk));
  return ok ? DICE_OK : DICE_PLATFORM_ERROR;
}

// private_key is the 64-byte expanded key from ed25519_seed_to_keypair, not the 32-byte seed.
int dice_sign_ed25519(void* private_key, const uint8_t* message, size_t message_len,
                      uint8_t* signature) {
  return ed25519_make_signature(signature, message, message_len,
                                static_cast<const uint8_t*>(private_key)) == 1
             ? DICE_OK
             : DICE_PLATFORM_ERROR;
}

int dice_sign_es384(void* signer, const uint8_t* message, size_t message_len,
                    uint8_t* signature) {
  const auto* s = static_cast<const dice_es384_signer*>(signer);
  if (P384Sign(signature, message, message_len, s->private_key) != 1) return DICE_PLATFORM_ERROR;
  // A null public_key skips this check. Otherwise the new signature has to verify before DICE_OK
  // is returned; on failure its bytes are still in signature, and the caller must discard them.
  if (s->public_key != nullptr && P384Verify(message, message_len, signature, s->public_key) != 1) {
    return DICE_PLATFORM_ERROR;
  }
  return DICE_OK;
}

// The context is not used by the KDF and exists only to fit the platform's signature. The flow
// clears the top bit of the first byte, so 0x8f becomes 0x0f and the first hex digit is 0 to 7.
int dice_sw::dice_derive_cert_id(const void* context, const uint8_t* public_key, size_t key_size,
                                 uint8_t id[DICE_ID_SIZE]) {
  return dice_flow::derive_cert_id<sw_platform<const void*>>(context, public_key, key_size, id);
}

// context is read only for the certificate. With capacity 0 and both cert and cert_len null, the
// flow stops once the next CDIs are derived. A certificate buffer that is too small fails the
// whole call and wipes the next CDIs, so a call made to learn the size has to be repeated.
int dice_es384::dice_layer_derive(const zel_dice_artifacts* context,
                                  const uint8_t cdi_attest[DICE_CDI_SIZE],
                                  const uint8_t cdi_seal[DICE_CDI_SIZE],
                                  const dice_input_values* inputs, size_t cert_capacity,
                                  uint8_t* cert, size_t* cert_len,
                                  uint8_t next_cdi_attest[DICE_CDI_SIZE],
                                  uint8_t next_cdi_seal[DICE_CDI_SIZE]) {
  return dice_flow::layer_derive<es384_platform>(context, cdi_attest, cdi_seal, inputs,
                                                 cert_capacity, cert, cert_len, next_cdi_attest,
                                                 next_cdi_seal);
}

int dice_es384::dice_build_cert(const zel_dice_artifacts* context,
                                const uint8_t subject_seed[DICE_SEED_SIZE],
                                const dice_input_values* inputs, size_t capacity, uint8_t* buf,
                                size_t* out_len) {
  const int rc = start_cert(inputs, out_len);
  if (rc != DICE_OK) return rc;
  // The two 48-byte coordinates of the P-384 point; the authority id is derived from all 96 bytes.
  uint8_t authority_pub[96];
  if (P384DerivePublicKey(authority_pub, context->private_key) != 1) return DICE_PLATFORM_ERROR;
  // Passing the public key makes dice_sign_es384 verify each signature it makes.
  dice_es384_signer signer = {context->private_key, authority_pub};
  const authority auth = {COSE_ALG_ES384, authority_pub, sizeof(authority_pub), dice_sign_es384,
                          &signer};
  return build_cert(&auth, subject_seed, inputs, capacity, buf, out_len);
}

// This chain needs no context, so the flow gets nullptr; the signing key comes from cdi_attest
// instead.
int dice_ed25519::dice_layer_derive(const uint8_t cdi_attest[DICE_CDI_SIZE],
                                    const uint8_t cdi_seal[DICE_CDI_SIZE],
                                    const dice_input_values* inputs, size_t cert_capacity,
                                    uint8_t* cert, size_t* cert_len,
                                    uint8_t next_cdi_attest[DICE_CDI_SIZE],
                                    uint8_t next_cdi_seal[DICE_CDI_SIZE]) {
  return dice_flow::layer_derive<ed25519_platform>(nullptr, cdi_attest, cdi_seal, inputs,
                                                   cert_capacity, cert, cert_len,
                                                   next_cdi_attest, next_cdi_seal);
}

int dice_ed25519::dice_build_cert(const uint8_t authority_seed[DICE_SEED_SIZE],
                                  const uint8_t subject_seed[DICE_SEED_SIZE],
                                  const dice_input_values* inputs, size_t capacity, uint8_t* buf,
                                  size_t* out_len) {
  const int rc0 = start_cert(inputs, out_len);
  if (rc0 != DICE_OK) return rc0;
  uint8_t authority_pub[32];
  uint8_t authority_priv[64];
  ed25519_seed_to_keypair(authority_pub, authority_priv, authority_seed);
  // auth points into the local key arrays, so it is valid only within this call.
  const authority auth = {COSE_ALG_EDDSA, authority_pub, sizeof(authority_pub), dice_sign_ed25519,
                          authority_priv};
  const int rc = build_cert(&auth, subject_seed, inputs, capacity, buf, out_len);
  // Only after build_cert, which signs with this key through auth. Its result is held in rc so
  // that success and failure both pass through the wipe; a return added in between would skip it.
  dice_wipe(authority_priv, sizeof(authority_priv));
  return rc;
}
