// The crypto service client. Every command is one row of the command table
// below (its number, reply form and log lines); one exchange routine builds
// the request from the row and the command's fields and inline parts, sends
// it, waits and reads the reply. The functions add only their own checks.

#define KLOG_TAG "dolvane-zel-client"
// Turns each public call into one request and one reply on a channel that the caller supplies. A
// public function checks its arguments, lays out the fixed 32-bit fields and the inline parts in
// wire order, and hands both to exchange(), which looks up the command's number, reply form and
// logging in the table. Nothing is kept between calls. The first reply word is not examined, so a
// reply is tied to its request by order alone, and one exchange must finish before the next starts
// on the same channel. Depending on the function, success is 0, a raw status word or a payload
// length.
#define KASSERT_SRC "client"

#include "client.h"

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/kipc.h"
#include "kipc/log.h"

namespace {

// Log lines a command prints.
enum : uint8_t {
  // These are bits, so a row can combine several. The two read flags differ only in wording, and
  // LOG_SERVER has an effect for data replies alone. A row with 0 logs nothing in exchange().
  LOG_SEND = 1,       // "Failed (%d) send request"
  LOG_READ = 2,       // "Failed (%d) read reply"
  LOG_EC_READ = 4,    // "Failed (%d) to read reply"
  LOG_SERVER = 8,     // "Server returned error (%d)"
};
enum reply_form : uint8_t {
  REPLY_STATUS,  // the 8-byte header; the status word is the result
  REPLY_DATA,    // header and exactly the caller's out length of payload
};

// The one list behind both the index enum and the row array, which keeps them in step. Position
// and wire number are unrelated: HASH_PHYS has index 2 but goes out as 10, so rows may be
// reordered while the numbers must stay.
#define DOLVANE_COMMANDS(X)                                      \
  X(MAP_SHM, 1, REPLY_STATUS, LOG_READ)                          \
  X(UNMAP_SHM, 2, REPLY_STATUS, LOG_READ)                        \
  X(HASH_PHYS, 10, REPLY_DATA, 0)                                \
  X(HASH_SHM, 11, REPLY_DATA, 0)                                 \
  X(HASH, 12, REPLY_DATA, LOG_SEND)                              \
  X(RSA_VERIFY, 20, REPLY_STATUS, LOG_SEND | LOG_READ)           \
  X(RSA_OAEP_ENCRYPT, 40, REPLY_STATUS, LOG_SEND | LOG_READ)     \
  X(EC_PUBLIC_KEY, 80, REPLY_DATA, LOG_SEND | LOG_EC_READ | LOG_SERVER) \
  X(ECDH, 81, REPLY_DATA, LOG_SEND | LOG_EC_READ | LOG_SERVER)  \
  X(ECDSA_SIGN, 83, REPLY_DATA, LOG_SEND | LOG_EC_READ | LOG_SERVER) \
  X(ECDSA_VERIFY, 85, REPLY_STATUS, LOG_SEND | LOG_EC_READ)     \
  X(P384_KEY_FROM_SEED, 86, REPLY_DATA, LOG_SEND | LOG_EC_READ | LOG_SERVER) \
  X(RNG, 90, REPLY_DATA, 0)                                     \
  X(KDF, 100, REPLY_DATA, LOG_SEND)

// Indexes into kCommands, not the numbers sent to the service.
enum cmd_index : uint8_t {
#define X(name, num, form, logs) CMD_##name,
  DOLVANE_COMMANDS(X)
#undef X
};

struct cmd_row {
  uint32_t num;
  reply_form form;
  uint8_t logs;
};

constexpr cmd_row kCommands[] = {
#define X(name, num, form, logs) {num, form, logs},
    DOLVANE_COMMANDS(X)
#undef X
};

// One piece of inline data; `pad` fills it to a multiple of 4.
struct part {
  const void *data;
  size_t len;
  bool pad;
};

constexpr size_t kHdr = 8;
constexpr size_t kMaxFields = 7;
// The largest request: 7 fields and the 512-byte RSA modulus.
constexpr size_t kBodyMax = 4 * kMaxFields + 512;

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8. Lengths within 3 of the size_t maximum
// wrap to 0, so callers bound n before they rely on the result.
size_t pad4(size_t n) { return (n + 3) & ~(size_t)3; }

// Sends one request and reads its reply into out (out_len bytes of
// payload). Returns the status word (REPLY_STATUS), the payload length
// (data replies), or a negative code.
int exchange(handle_t chan, cmd_index idx, const uint32_t *fields, size_t nfields,
             const part *parts, size_t nparts, handle_t mem, void *out, size_t out_len,
             bool *sent = nullptr) {
  // Cleared first, so that the caller reads a defined value on every failure path.
  if (sent) *sent = false;
  const cmd_row &row = kCommands[idx];
  uint32_t hdr[2] = {row.num, 0};
  alignas(4) uint8_t body[kBodyMax];
  // The fields always lead the body, and the parts follow in array order. No call here passes more
  // than kMaxFields fields.
  size_t n = 4 * nfields;
  memcpy(body, fields, n);
  for (size_t i = 0; i < nparts; i++) {
    // The room includes the padding, so the check below covers both the copy and the zero fill
    // that follow it.
    size_t room = parts[i].pad ? pad4(parts[i].len) : parts[i].len;
    KASSERT(n + room <= sizeof(body));
    if (parts[i].len) memcpy(body + n, parts[i].data, parts[i].len);
    // Zeroes the padding so that no leftover stack bytes are sent. For an unpadded part the length
    // is 0 and nothing is written.
    memset(body + n + parts[i].len, 0, room - parts[i].len);
    n += room;
  }

  ipc_iovec_t iov[2] = {{hdr, kHdr}, {body, n}};
  // A memory handle goes along only when the caller gave a valid one; otherwise the handle count
  // is 0 and the pointer to mem is not used.
  ipc_msg_t msg = {2, iov, mem == INVALID_IPC_HANDLE ? 0u : 1u, &mem};
  long rc = keslin_send_msg(chan, &msg);
  // The body may hold private keys or key material, so it is wiped before the send result is
  // looked at, on success and failure alike. The empty asm names the buffer as read, which stops
  // the compiler from dropping the memset as a dead store.
  memset(body, 0, sizeof(body));
  __asm__ __volatile__("" : : "r"(body) : "memory");
  if (rc < 0) {
    if (row.logs & LOG_SEND) KLOG("Failed (%d) send request\n", (int)rc);
    return (int)rc;
  }
  // From here on a failure belongs to the wait, the read or the service, not to the send.
  if (sent) *sent = true;

  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  // There is no timeout: the calling thread blocks until the channel has an event. If the wait
  // itself fails, the read is skipped and the error is reported as a failed read.
  rc = keslin_wait(chan, &ev, INFINITE_TIME);
  int32_t rsp[2] = {0, 0};
  if (rc >= 0) {
    if (row.form == REPLY_STATUS)
      rc = kipc_recv1(chan, kHdr, rsp, kHdr);
    else
      rc = kipc_recv2(chan, kHdr, rsp, kHdr, out, (uint32_t)out_len);
  }
  if (rc < 0) {
    if (row.logs & LOG_READ) KLOG("Failed (%d) read reply\n", (int)rc);
    if (row.logs & LOG_EC_READ) KLOG("Failed (%d) to read reply\n", (int)rc);
    return (int)rc;
  }
  // The status word is returned as it came, so a positive value reaches the caller unchanged.
  if (row.form == REPLY_STATUS) return rsp[1];
  // The status is judged before the length, so an error reply need not carry a payload.
  if (rsp[1] != 0) {
    if (row.logs & LOG_SERVER) KLOG("Server returned error (%d)\n", rsp[1]);
    // A data reply is good only with status 0; a positive status must not
    // read as a payload length.
    return rsp[1] < 0 ? rsp[1] : ERR_GENERIC;
  }
  // A short payload is an error, not a partial result. For a 32-byte digest rc must be 40, and the
  // function then returns 32.
  if ((size_t)rc != kHdr + out_len) return ERR_BAD_LEN;
  return (int)(rc - kHdr);
}

// Folds the payload length of a good data reply into plain 0, for functions whose callers already
// know the size.
int data_result(int rc) { return rc < 0 ? rc : 0; }

// A buffer may be missing only when it is empty.
bool present(const void *p, size_t len) { return p || len == 0; }

// Hashes a range of a mapped slot together with optional inline bytes. The size of extra is not
// among the fields; it shows only in the length of the message.
int hash_shm(handle_t chan, uint32_t sel, uint8_t *out, size_t out_len, uint32_t slot,
             uint32_t offset, uint32_t length, const uint8_t *extra, size_t extra_len) {
  if (extra_len > DOLVANE_INLINE_MAX || !present(extra, extra_len) || !out)
    return ERR_INVALID_ARGS;
  const uint32_t f[] = {sel, 1, slot, offset, length, 0};
  const part p[] = {{extra, extra_len, false}};
  return data_result(exchange(chan, CMD_HASH_SHM, f, 6, p, 1, INVALID_IPC_HANDLE, out, out_len));
}

int hash_phys(handle_t chan, uint32_t sel, uint8_t *out, size_t out_len, uint32_t lo,
              uint32_t hi, uint32_t length, uint32_t domain) {
  if (!out) return ERR_INVALID_ARGS;
  // The order differs from the shared-memory form: the two address halves come before the digest
  // selector here. Swapping them would still compile, as all are uint32_t.
  const uint32_t f[] = {lo, hi, sel, length, domain};
  return data_result(exchange(chan, CMD_HASH_PHYS, f, 5, nullptr, 0, INVALID_IPC_HANDLE, out,
                              out_len));
}

// The three derivations share one request form: {variant, L, l1, l2, l3},
// the key material and the salt each filled to 4 bytes, then the info.
int kdf(handle_t chan, uint32_t variant, uint8_t *out, size_t out_len, const uint8_t *p1,
        size_t l1, const uint8_t *p2, size_t l2, const uint8_t *p3, size_t l3) {
  // The fields carry the true lengths, not the padded ones, so padding can be told from data. With
  // l1 = 5, l2 = 0 and l3 = 3 the body is 20 + 8 + 0 + 3 = 31 bytes.
  const uint32_t f[] = {variant, (uint32_t)out_len, (uint32_t)l1, (uint32_t)l2, (uint32_t)l3};
  const part p[] = {{p1, l1, true}, {p2, l2, true}, {p3, l3, false}};
  return data_result(exchange(chan, CMD_KDF, f, 5, p, 3, INVALID_IPC_HANDLE, out, out_len));
}

// Bytes in one coordinate or scalar of the curve. 0 marks an unknown curve, and callers must
// reject it before they use the size.
size_t curve_size(uint32_t curve) {
  return curve == DOLVANE_CURVE_P256 ? 32 : curve == DOLVANE_CURVE_P384 ? 48 : 0;
}

// The key rule of the EC calls: a given key of exactly the curve's size, an
// 8-byte key reference, or the device key with no key bytes.
bool ec_key_ok(uint32_t key_type, const uint8_t *key, size_t key_len, size_t L) {
  switch (key_type) {
    case DOLVANE_KEY_GIVEN: return key && key_len == L;
    case DOLVANE_KEY_HANDLE: return key && key_len == 8;
    // A key pointer passed along with the device key type is refused rather than ignored, so a
    // mix-up cannot silently pick the wrong key.
    case DOLVANE_KEY_DEVICE: return !key && key_len == 0;
    default: return false;
  }
}

}  // namespace

// The one command that sends a handle with its request. The result is the raw status word,
// negative on failure.
int dolvane_shm_map(handle_t chan, handle_t mem, uint32_t size, uint32_t flags) {
  const uint32_t f[] = {size, flags};
  return exchange(chan, CMD_MAP_SHM, f, 2, nullptr, 0, mem, nullptr, 0);
}

int dolvane_shm_unmap(handle_t chan, uint32_t slot) {
  const uint32_t f[] = {slot};
  return exchange(chan, CMD_UNMAP_SHM, f, 1, nullptr, 0, INVALID_IPC_HANDLE, nullptr, 0);
}

int dolvane_hash_shm_sha256(handle_t chan, uint8_t *out, size_t out_len, uint32_t slot,
                            uint32_t offset, uint32_t length, const uint8_t *extra,
                            size_t extra_len) {
  return hash_shm(chan, DOLVANE_DIGEST_SHA256, out, out_len, slot, offset, length, extra,
                  extra_len);
}
int dolvane_hash_shm_sha384(handle_t chan, uint8_t *out, size_t out_len, uint32_t slot,
                            uint32_t offset, uint32_t length, const uint8_t *extra,
                            size_t extra_len) {
  return hash_shm(chan, DOLVANE_DIGEST_SHA384, out, out_len, slot, offset, length, extra,
                  extra_len);
}
int dolvane_hash_shm_sha512(handle_t chan, uint8_t *out, size_t out_len, uint32_t slot,
                            uint32_t offset, uint32_t length, const uint8_t *extra,
                            size_t extra_len) {
  return hash_shm(chan, DOLVANE_DIGEST_SHA512, out, out_len, slot, offset, length, extra,
                  extra_len);
}

int dolvane_hash_phys_sha256(handle_t chan, uint8_t *out, size_t out_len, uint32_t addr_lo,
                             uint32_t addr_hi, uint32_t length, uint32_t domain) {
  return hash_phys(chan, DOLVANE_DIGEST_SHA256, out, out_len, addr_lo, addr_hi, length, domain);
}
int dolvane_hash_phys_sha512(handle_t chan, uint8_t *out, size_t out_len, uint32_t addr_lo,
                             uint32_t addr_hi, uint32_t length, uint32_t domain) {
  return hash_phys(chan, DOLVANE_DIGEST_SHA512, out, out_len, addr_lo, addr_hi, length, domain);
}

int dolvane_hash(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *data, size_t len,
                 uint32_t selector) {
  // Empty data is valid, even with a null pointer, and still makes a request.
  if (!out || len > DOLVANE_INLINE_MAX || !present(data, len)) return ERR_INVALID_ARGS;
  const uint32_t f[] = {selector, (uint32_t)len};
  const part p[] = {{data, len, false}};
  return data_result(exchange(chan, CMD_HASH, f, 2, p, 1, INVALID_IPC_HANDLE, out, out_len));
}
int dolvane_sha256(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *data, size_t len) {
  return dolvane_hash(chan, out, out_len, data, len, DOLVANE_DIGEST_SHA256);
}
int dolvane_sha512(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *data, size_t len) {
  return dolvane_hash(chan, out, out_len, data, len, DOLVANE_DIGEST_SHA512);
}

int dolvane_hkdf_sha256(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *ikm,
                        size_t ikm_len, const uint8_t *salt, size_t salt_len,
                        const uint8_t *info, size_t info_len) {
  // Pointers are checked before the salt is touched, because the long-salt path below reads it.
  if (!present(out, out_len) || !present(ikm, ikm_len) || !present(salt, salt_len) ||
      !present(info, info_len))
    return ERR_INVALID_ARGS;
  // A long salt enters HMAC as its digest: the same key, and it fits the
  // request.
  alignas(4) uint8_t salt_digest[32];
  // 64 bytes is the SHA-256 block size, above which HMAC hashes its key first. A 64-byte salt goes
  // out as it is, while one of 65 becomes 32 bytes at the cost of an extra round trip. A salt
  // above DOLVANE_INLINE_MAX is refused by the hash call, and its error is returned here.
  if (salt_len > 64) {
    int rc = dolvane_sha256(chan, salt_digest, sizeof(salt_digest), salt, salt_len);
    if (rc) return rc;
    salt = salt_digest;
    salt_len = sizeof(salt_digest);
  }
  // Each length is bounded by itself before the sum, since a huge value would wrap in pad4() and
  // pass. The salt needs no bound of its own, being at most 64 bytes by now. The info is counted
  // unpadded because it goes last.
  if (ikm_len > DOLVANE_INLINE_MAX || info_len > DOLVANE_INLINE_MAX ||
      pad4(ikm_len) + pad4(salt_len) + info_len > DOLVANE_INLINE_MAX)
    return ERR_INVALID_ARGS;
  return kdf(chan, 1, out, out_len, ikm, ikm_len, salt, salt_len, info, info_len);
}

int dolvane_hkdf_sha512(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *ikm,
                        size_t ikm_len, const uint8_t *salt, size_t salt_len,
                        const uint8_t *info, size_t info_len) {
  if (!present(out, out_len) || !present(ikm, ikm_len) || !present(salt, salt_len) ||
      !present(info, info_len))
    return ERR_INVALID_ARGS;
  // Unlike the SHA-256 form, a long salt is not reduced to its digest first. It is sent whole and
  // must fit beside the other inputs, so all three lengths need their own bound before the padded
  // sum.
  if (ikm_len > DOLVANE_INLINE_MAX || salt_len > DOLVANE_INLINE_MAX ||
      info_len > DOLVANE_INLINE_MAX ||
      pad4(ikm_len) + pad4(salt_len) + info_len > DOLVANE_INLINE_MAX)
    return ERR_INVALID_ARGS;
  return kdf(chan, 3, out, out_len, ikm, ikm_len, salt, salt_len, info, info_len);
}

int dolvane_kdf_km_expand(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *key,
                          size_t key_len, const uint8_t *info, size_t info_len) {
  if (!present(out, out_len) || !present(key, key_len) || !present(info, info_len))
    return ERR_INVALID_ARGS;
  if (key_len > DOLVANE_INLINE_MAX || info_len > DOLVANE_INLINE_MAX ||
      pad4(key_len) + info_len > DOLVANE_INLINE_MAX)
    return ERR_INVALID_ARGS;
  // Expansion alone takes no salt, so that part is sent with length 0 and adds no bytes. The key
  // travels in the place of the input key material.
  return kdf(chan, 2, out, out_len, key, key_len, nullptr, 0, info, info_len);
}

int dolvane_rsa_verify_shm(handle_t chan, uint32_t bits, uint32_t exponent, uint32_t mod_slot,
                           uint32_t mod_offset, uint32_t sig_slot, uint32_t sig_offset,
                           const uint8_t digest[32]) {
  if (!digest) return ERR_INVALID_ARGS;
  // Modulus and signature are named by slot and offset and must already lie in mapped memory; only
  // the 32-byte digest travels inline. The digest selector is fixed, so the digest must be
  // SHA-256.
  const uint32_t f[] = {DOLVANE_DIGEST_SHA256, bits, exponent, mod_slot,
                        mod_offset, sig_slot, sig_offset};
  const part p[] = {{digest, 32, false}};
  return exchange(chan, CMD_RSA_VERIFY, f, 7, p, 1, INVALID_IPC_HANDLE, nullptr, 0);
}

int dolvane_rsaes_oaep_4096_encrypt_shm(handle_t chan, const uint8_t modulus[512],
                                        struct dolvane_shm_region src,
                                        struct dolvane_shm_region dst) {
  if (!modulus) return ERR_INVALID_ARGS;
  // This request fills the body exactly: 7 fields of 4 bytes and the 512-byte modulus make 540,
  // which is kBodyMax. One more field would trip the size assertion in exchange().
  const uint32_t f[] = {4096, src.slot, src.offset, src.length, dst.slot, dst.offset, dst.length};
  const part p[] = {{modulus, 512, false}};
  return exchange(chan, CMD_RSA_OAEP_ENCRYPT, f, 7, p, 1, INVALID_IPC_HANDLE, nullptr, 0);
}

int dolvane_ec_public_key(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *key,
                          size_t key_len, uint32_t key_type, uint32_t curve) {
  size_t L = curve_size(curve);
  // The output must be exactly two coordinates: 64 bytes for P-256, 96 for P-384. The
  // unknown-curve test comes before the key check, which relies on a real size.
  if (!out || !L || out_len != 2 * L || !ec_key_ok(key_type, key, key_len, L))
    return ERR_INVALID_ARGS;
  // Cleared before the request, so that a failed send leaves zeros and not the caller's old bytes.
  memset(out, 0, out_len);
  const uint32_t f[] = {curve, key_type, (uint32_t)key_len};
  const part p[] = {{key, key_len, false}};
  return data_result(
      exchange(chan, CMD_EC_PUBLIC_KEY, f, 3, p, 1, INVALID_IPC_HANDLE, out, out_len));
}
int dolvane_ec_public_key_p256(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *key,
                               size_t key_len, uint32_t key_type) {
  return dolvane_ec_public_key(chan, out, out_len, key, key_len, key_type, DOLVANE_CURVE_P256);
}
int dolvane_ec_public_key_p384(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *key,
                               size_t key_len, uint32_t key_type) {
  // The device key is turned down before anything is sent. The general function takes that key
  // type for either curve, so the restriction belongs to this wrapper.
  if (key_type == DOLVANE_KEY_DEVICE) return ERR_NOT_SUPPORTED;
  return dolvane_ec_public_key(chan, out, out_len, key, key_len, key_type, DOLVANE_CURVE_P384);
}

int dolvane_ecdh_calc_shared_secret(handle_t chan, uint8_t *secret, size_t secret_len,
                                    const uint8_t *pub, size_t pub_len, const uint8_t *priv,
                                    size_t priv_len) {
  // Misuse of the fixed-size buffers is asserted, not returned, so callers must have the sizes
  // right beforehand.
  KASSERT(pub);
  KASSERT(pub_len == EC_P256_PUBLIC_KEY_SIZE);
  KASSERT(secret);
  KASSERT(secret_len >= ECDH_P256_PSK_KEY_SIZE);
  // A length without a pointer is an error. Without this test a lost private key pointer would
  // quietly select the device key on the next line.
  if (priv_len && !priv) return ERR_INVALID_ARGS;
  uint32_t key_type = priv ? DOLVANE_KEY_GIVEN : DOLVANE_KEY_DEVICE;
  const uint32_t f[] = {DOLVANE_CURVE_P256, key_type, (uint32_t)pub_len, (uint32_t)priv_len};
  const part p[] = {{pub, pub_len, false}, {priv, priv_len, false}};
  // Asks for exactly ECDH_P256_PSK_KEY_SIZE bytes even when the secret buffer is larger; the rest
  // is left untouched.
  return data_result(exchange(chan, CMD_ECDH, f, 4, p, 2, INVALID_IPC_HANDLE, secret,
                              ECDH_P256_PSK_KEY_SIZE));
}

// Returns the signature length on success, 64 for P-256 or 96 for P-384, not 0, so callers must
// test for a negative result. A larger sig buffer is accepted and only its first 2 * L bytes are
// used.
int dolvane_ecdsa_sign(handle_t chan, uint8_t *sig, size_t sig_len, const uint8_t *digest,
                       size_t digest_len, uint32_t hash_id, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t curve) {
  size_t L = curve_size(curve);
  if (!L || !ec_key_ok(key_type, key, key_len, L) || !sig || sig_len < 2 * L ||
      !present(digest, digest_len) || digest_len > DOLVANE_INLINE_MAX)
    return ERR_INVALID_ARGS;
  // Only the key length is sent as a field. The digest comes first in the body and its length
  // follows from what remains of the message.
  const uint32_t f[] = {curve, hash_id, key_type, (uint32_t)key_len};
  const part p[] = {{digest, digest_len, false}, {key, key_len, false}};
  return exchange(chan, CMD_ECDSA_SIGN, f, 4, p, 2, INVALID_IPC_HANDLE, sig, 2 * L);
}
int dolvane_ecdsa_sign_sha256(handle_t chan, uint8_t *sig, size_t sig_len, const uint8_t *digest,
                              size_t digest_len, const uint8_t *key, size_t key_len,
                              uint32_t key_type, uint32_t curve) {
  return dolvane_ecdsa_sign(chan, sig, sig_len, digest, digest_len, DOLVANE_DIGEST_SHA256, key,
                            key_len, key_type, curve);
}
int dolvane_ecdsa_sign_sha384(handle_t chan, uint8_t *sig, size_t sig_len, const uint8_t *digest,
                              size_t digest_len, const uint8_t *key, size_t key_len,
                              uint32_t key_type, uint32_t curve) {
  return dolvane_ecdsa_sign(chan, sig, sig_len, digest, digest_len, DOLVANE_DIGEST_SHA384, key,
                            key_len, key_type, curve);
}

int dolvane_ecdsa_verify(handle_t chan, const uint8_t *digest, size_t digest_len,
                         const uint8_t *sig, size_t sig_len, const uint8_t *pub, size_t pub_len,
                         uint32_t curve) {
  size_t L = curve_size(curve);
  // A null pub must come with length 0 and then selects the device key below. The three parts
  // share one inline limit, as they travel in the same body.
  if (!L || !present(digest, digest_len) || !present(sig, sig_len) || !present(pub, pub_len) ||
      digest_len + sig_len + pub_len > DOLVANE_INLINE_MAX)
    return ERR_INVALID_ARGS;
  // The digest of the curve's own size: SHA-256 for P-256, SHA-384 for P-384.
  uint32_t hash_id = curve == DOLVANE_CURVE_P256 ? DOLVANE_DIGEST_SHA256 : DOLVANE_DIGEST_SHA384;
  uint32_t key_type = pub ? DOLVANE_KEY_GIVEN : DOLVANE_KEY_DEVICE;
  const uint32_t f[] = {curve, hash_id, key_type, (uint32_t)pub_len};
  const part p[] = {{digest, digest_len, false}, {sig, sig_len, false}, {pub, pub_len, false}};
  // The raw status word is the verdict; a positive value is passed on, so testing only for
  // negative results would miss it.
  return exchange(chan, CMD_ECDSA_VERIFY, f, 4, p, 3, INVALID_IPC_HANDLE, nullptr, 0);
}

// Returns priv_len on success, not 0. Too short a seed is asserted, while one too long for a
// request is returned as ERR_INVALID_ARGS.
int dolvane_ec_private_key_from_seed_p384(handle_t chan, uint8_t *priv, size_t priv_len,
                                          const uint8_t *seed, size_t seed_len) {
  KASSERT(priv);
  KASSERT(priv_len == EC_P384_PRIVATE_KEY_SIZE);
  KASSERT(seed);
  KASSERT(seed_len >= 24);
  if (seed_len > DOLVANE_INLINE_MAX) return ERR_INVALID_ARGS;
  const uint32_t f[] = {DOLVANE_CURVE_P384, (uint32_t)seed_len};
  const part p[] = {{seed, seed_len, false}};
  return exchange(chan, CMD_P384_KEY_FROM_SEED, f, 2, p, 1, INVALID_IPC_HANDLE, priv, priv_len);
}

int dolvane_get_rng_data(handle_t chan, uint8_t *buf, size_t count) {
  if (!buf) return ERR_INVALID_ARGS;
  // Splits the buffer into requests of at most DOLVANE_INLINE_MAX bytes. A count 10 above that
  // limit makes two, the second for 10 bytes. A count of 0 sends nothing and returns 0.
  for (size_t off = 0; off < count; off += DOLVANE_INLINE_MAX) {
    size_t chunk = count - off < DOLVANE_INLINE_MAX ? count - off : DOLVANE_INLINE_MAX;
    const uint32_t f[] = {(uint32_t)chunk};
    bool sent;
    // A result that is not negative means the whole chunk arrived, so the offset can advance by a
    // full step. On an error the earlier chunks stay filled, and the caller must discard the
    // buffer.
    int rc = exchange(chan, CMD_RNG, f, 1, nullptr, 0, INVALID_IPC_HANDLE, buf + off, chunk,
                      &sent);
    if (rc < 0) {
      // The RNG row logs nothing itself, so the failure is reported here with its offset, and sent
      // tells which half of the exchange failed.
      if (sent)
        KLOG("Failed (offset: %zu, len: %zu, rc: %d) rng receive\n", off, chunk, rc);
      else
        KLOG("Failed (offset: %zu, len: %zu, rc: %d) rng send\n", off, chunk, rc);
      return rc;
    }
  }
  return 0;
}
