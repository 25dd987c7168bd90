// Provisioning: the zel-qiv pre-shared key and the remote-provisioning
// operations.

#define KLOG_TAG "morvath-otp-provision-srv"
#define KASSERT_SRC "provisioning"

#include "provisioning.h"

#include <string.h>

#include "auth_srv.h"
#include "client.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "mbox.h"
#include "mutil.h"
#include "otp_user.h"
#include "qiv/client.h"

namespace {

// Compares in time independent of where the bytes differ.
bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; i++) d |= a[i] ^ b[i];
  return d == 0;
}

}  // namespace

// Reads the fused key and, if it is all zero, draws a random one. Either way the key goes to the
// chip, which must echo it back. Fusing comes last because it cannot be undone: a key the chip has
// not confirmed is not burnt.
int provision_zel_qiv_psk(void) {
  if (!otp_psk_provision_allowed()) {
    KLOG("ZEL-QIV PSK key provision not allowed\n");
    return ERR_NOT_ALLOWED;
  }
  alignas(4) uint8_t key[ZEL_QIV_PSK_SIZE] = {};
  alignas(4) uint8_t echo[ZEL_QIV_PSK_SIZE] = {};
  int result;
  int rc = otp_read_zel_qiv_pre_shared_key(key, sizeof(key));
  if (rc) {
    KLOG("otp_read_pre_shared_key() fail! (%d)\n", rc);
    result = rc;
    goto out;
  }
  {
    // The inner block ends the scope of its initialised variables before out, since C++ rejects a
    // goto that jumps past such declarations into their scope.
    uint8_t any = 0;
    for (uint8_t b : key) any |= b;
    bool is_new = any == 0;
    if (is_new) {
      rc = dolvane_get_rng_data(dolvane_conn, key, sizeof(key));
      if (rc) {
        KLOG("dolvane_get_rng_data() fail! (%d)\n", rc);
        // As after the other failed dolvane calls in this file, a session is opened before the
        // error is returned; the failed call is not repeated.
        morvath_auth_open_session();
        result = rc;
        goto out;
      }
    }

    handle_t chip = INVALID_IPC_HANDLE;
    rc = kipc_connect(&chip, QIV_PORT);
    if (rc < 0) {
      KLOG("Failed (%d) to connect to qivproxy\n", rc);
      KLOG("Failed to send PSK key to QIV (%d)\n", rc);
      result = rc;
      goto out;
    }
    uint32_t len = sizeof(echo);
    // Starts non-zero, so a call that returns 0 without filling it in still counts as failed.
    uint32_t vorn_res = 0xDEADBEEF;
    rc = qiv_call(chip, QIV_PSK_APP, QIV_PSK_PARAMS, key, sizeof(key), echo, &len, &vorn_res);
    if (rc != 0 || vorn_res != 0) {
      KLOG("Failed (%d) to make qiv call: vorn_res=0x%x\n", rc, vorn_res);
      keslin_close(chip);
      KLOG("Failed to send PSK key to QIV (%d)\n", -1);
      result = ERR_GENERIC;
      goto out;
    }
    if (len != sizeof(echo)) {
      KLOG("QIV reply unexpected len: %d\n", (int)len);
      keslin_close(chip);
      KLOG("Failed to send PSK key to QIV (%d)\n", ERR_BAD_LEN);
      result = ERR_BAD_LEN;
      goto out;
    }
    keslin_close(chip);
    if (!same_bytes(echo, key, sizeof(key))) {
      KLOG("ZEL-QIV PSK mismatch !\n");
      result = ERR_CHECKSUM_FAIL;
    } else if (is_new) {
      // A key already fused is only sent and compared, never fused again.
      rc = otp_provision_zel_qiv_pre_shared_key(key, sizeof(key));
      if (rc) KLOG("otp_provision_pre_shared_key() fail! (%d)\n", rc);
      result = rc ? ERR_GENERIC : 0;
    } else {
      result = 0;
    }
  }
out:
  // Paths that had the key buffers leave through here, so both are wiped on success and on
  // failure.
  memwipe(echo, sizeof(echo));
  memwipe(key, sizeof(key));
  return result;
}

// --- Remote provisioning ------------------------------------------------------

int32_t get_boot_image_min_rollback(uint32_t source) {
  static const uint32_t kTypes[] = {fourcc("EPBL"), fourcc("BL31"), fourcc("LDFW"),
                                    fourcc("DOVA"), fourcc("BL2\0"), fourcc("OBL\0")};
  if (source != 1 && source != 2) return ERR_NOT_SUPPORTED;
  int32_t min = 0x7FFFFFFF;
  for (uint32_t t : kTypes) {
    int32_t v = ap_boot_record_value(t, 0);
    if (v < min) min = v;
  }
  if (source == 2) {
    int32_t dev = otp_dev_get_rollback();
    if (dev < min) min = dev;
  }
  return min;
}

namespace {

// The 28-byte derivation label of operations 3 and 4.
const uint8_t kLabel[28] = {'z', 'e', 'l', 'y', 'q', 'p', 'k', 'd', 'f', 'i', 'n', 'p',
                            0x3e, 0x91, 0xc0, 0x4d, 0x7a, 0xb2, 0x5f, 0x18,
                            0x66, 0xd0, 0xe2, 0xa9, 0x4c, 0x7b, 0x1f, 0x05};

// With the 8-byte reply head, 4088 derived bytes make 4096.
constexpr uint32_t kMaxDerive = 4088;
constexpr uint32_t kMaxContext = 192;
constexpr uint32_t kErrReply = 8;

// One operation on the shared buffer: w request bytes, cap bytes the relay
// can take back.
struct yqp_ctx {
  uint8_t *buf;
  uint32_t w;
  uint32_t cap;
  uint32_t op;
};

// The caller must first have checked that the request reaches off + 4.
uint32_t word(const yqp_ctx &y, uint32_t off) {
  uint32_t v;
  memcpy(&v, y.buf + off, 4);
  return v;
}
void put_word(yqp_ctx &y, uint32_t off, uint32_t v) { memcpy(y.buf + off, &v, 4); }

// Writes the reply head; returns the reply length. A reply that the relay's
// buffer cannot take becomes an error reply; one that not even the error
// reply fits leaves the buffer unanswered.
uint32_t answer(yqp_ctx &y, int32_t status, uint32_t len) {
  // With cap 20, a reply of 72 bytes becomes an 8-byte error reply; with cap 6 nothing is written
  // and 0 is returned.
  if (len > y.cap) {
    status = ERR_NOT_ENOUGH_BUFFER;
    len = kErrReply;
  }
  if (len > y.cap) return 0;
  // The head overwrites the first two request words, so operations read their input before they
  // answer. Operation 2 is answered as 0x80000002.
  put_word(y, 0, y.op | 0x80000000u);
  put_word(y, 4, (uint32_t)status);
  return len;
}
uint32_t fail(yqp_ctx &y, int32_t status) { return answer(y, status, kErrReply); }
// Operations test this before they write a payload, because the check in answer comes too late to
// stop a write beyond cap.
bool fits(const yqp_ctx &y, uint32_t len) { return len <= y.cap; }

uint32_t op_ec_public_key(yqp_ctx &y) {
  // The request is the operation, the key length, J and, for J 1, the key at byte 12. That makes
  // 44 bytes for J 1 and 12 for J 2; other lengths are refused.
  if (y.w < 12) return fail(y, ERR_INVALID_ARGS);
  uint32_t key_len = word(y, 4), J = word(y, 8);
  if (key_len != 32) {
    KLOG("Unsupported private key len %zu\n", (size_t)key_len);
    return fail(y, ERR_INVALID_ARGS);
  }
  if (!((J == 1 && y.w == 12 + 32) || (J == 2 && y.w == 12))) return fail(y, ERR_INVALID_ARGS);
  if (!fits(y, 72)) return fail(y, ERR_NOT_ENOUGH_BUFFER);
  alignas(4) uint8_t priv[32];
  // The key is copied out first because the public key is written from byte 8 on, over the key's
  // place in the request.
  if (J == 1) memcpy(priv, y.buf + 12, 32);
  int rc = dolvane_ec_public_key_p256(dolvane_conn, y.buf + 8, 64, J == 1 ? priv : nullptr,
                                      J == 1 ? 32 : 0, J);
  if (rc) morvath_auth_open_session();
  memwipe(priv, sizeof(priv));
  return rc ? fail(y, rc) : answer(y, 0, 72);
}

uint32_t op_ecdh(yqp_ctx &y) {
  // The length test comes first so that the four header words exist before they are read. The peer
  // key follows at 16 and, for J 1, the private key at 80, so valid requests have 112 or 80 bytes.
  if (y.w < 16 || word(y, 8) == 0) return fail(y, ERR_INVALID_ARGS);
  uint32_t priv_len = word(y, 4), pub_len = word(y, 8), J = word(y, 12);
  if (priv_len != 32) {
    KLOG("Unsupported private key len %zu\n", (size_t)priv_len);
    return fail(y, ERR_INVALID_ARGS);
  }
  if (pub_len != 64) return fail(y, ERR_INVALID_ARGS);
  if (!((J == 1 && y.w == 80 + 32) || (J == 2 && y.w == 80))) return fail(y, ERR_INVALID_ARGS);
  if (!fits(y, 40)) return fail(y, ERR_NOT_ENOUGH_BUFFER);
  alignas(4) uint8_t peer[64];
  alignas(4) uint8_t priv[32];
  alignas(4) uint8_t secret[32];
  memcpy(peer, y.buf + 16, 64);
  if (J == 1) memcpy(priv, y.buf + 80, 32);
  int rc = dolvane_ecdh_calc_shared_secret(dolvane_conn, secret, sizeof(secret), peer, 64,
                                           J == 1 ? priv : nullptr, J == 1 ? 32 : 0);
  if (rc) morvath_auth_open_session();
  memwipe(priv, sizeof(priv));
  uint32_t len;
  if (rc) {
    len = fail(y, rc);
  } else {
    // The secret enters the shared buffer only on success, and the stack copy is wiped in both
    // cases.
    memcpy(y.buf + 8, secret, 32);
    len = answer(y, 0, 40);
  }
  memwipe(secret, sizeof(secret));
  return len;
}

// Operations 3 and 4: the checks and the info string {minimum version,
// version source, context}; 0 when the request is acceptable.
int derive_request(const yqp_ctx &y, bool fleet, uint8_t *info, uint32_t *info_len,
                   uint32_t *L, uint8_t hash[32]) {
  if (y.w < 16) return ERR_INVALID_ARGS;
  uint32_t m = word(y, 8);
  // The context must fill the rest of the request exactly. The test for 16 bytes above keeps this
  // subtraction from wrapping.
  if (m != y.w - 16) return ERR_INVALID_ARGS;
  *L = word(y, 4);
  // Bounded here so that the caller's L + 8 cannot wrap.
  if (*L > kMaxDerive) return ERR_INVALID_ARGS;
  if (fleet) {
    alignas(4) uint8_t row[32];
    int rc = otp_get_custom_pk_hash(row, sizeof(row), 0);
    KASSERT(rc == sizeof(row));
    memcpy(hash, row, sizeof(row));
  }
  uint8_t min_ver = y.buf[12], source = y.buf[13];
  int32_t r = get_boot_image_min_rollback(source);
  // m is bounded before the copy into info, which has room for 192 + 2 bytes, and r is tested for
  // a negative value before the cast. A minimum of 3 passes at a current value of 3 and fails at
  // 2.
  if (m > kMaxContext || r < 0 || (uint32_t)r < min_ver) return ERR_INVALID_ARGS;
  // The requested minimum goes in, not the current value, so the info string stays the same when
  // the current value rises.
  info[0] = min_ver;
  info[1] = source;
  memcpy(info + 2, y.buf + 16, m);
  *info_len = m + 2;
  return 0;
}

uint32_t op_derive(yqp_ctx &y, bool fleet) {
  alignas(4) uint8_t info[kMaxContext + 2];
  alignas(4) uint8_t hash[32] = {};
  uint32_t info_len = 0, L = 0;
  // This copies the context into info before the derivation, whose output starts at byte 8 and can
  // cover the context at 16.
  int rc = derive_request(y, fleet, info, &info_len, &L, hash);
  if (rc) return fail(y, rc);
  if (!fits(y, L + 8)) return fail(y, ERR_NOT_ENOUGH_BUFFER);
  if (fleet)
    rc = dolvane_hkdf_sha256(dolvane_conn, y.buf + 8, L, hash, sizeof(hash), kLabel,
                             sizeof(kLabel), info, info_len);
  else
    rc = dolvane_kdf_km_expand(dolvane_conn, y.buf + 8, L, kLabel, sizeof(kLabel), info,
                               info_len);
  memwipe(info, sizeof(info));
  if (rc) {
    morvath_auth_open_session();
    // Clears what a failed derivation may have left in the shared buffer before the error reply
    // goes out.
    memwipe(y.buf + 8, L);
    return fail(y, rc);
  }
  return answer(y, 0, L + 8);
}

uint32_t op_rollback_versions(yqp_ctx &y) {
  // Source 1 leaves the device value out and source 2 includes it. The reply holds both, then two
  // zero words.
  int32_t a = get_boot_image_min_rollback(1), b = get_boot_image_min_rollback(2);
  if (a < 0 || b < 0) return fail(y, ERR_INVALID_ARGS);
  if (!fits(y, 24)) return fail(y, ERR_NOT_ENOUGH_BUFFER);
  put_word(y, 8, (uint32_t)a);
  put_word(y, 12, (uint32_t)b);
  put_word(y, 16, 0);
  put_word(y, 20, 0);
  return answer(y, 0, 24);
}

// The COSE structures of operation 6: the Sig_structure that is signed, and
// the COSE_Sign1 message carrying the device's P-256 key.
constexpr uint32_t kTbsLen = 19, kSignedLen = 157;
// The 8-byte head and the four words at 8 to 20 end at 24, so the signed message starts at 43 and
// the reply ends at 200.
constexpr uint32_t kTbsOff = 24, kSignedOff = kTbsOff + kTbsLen;
const uint8_t kProtected[] = {0x43, 0xa1, 0x01, 0x26};  // bstr {1: -7}

size_t put(uint8_t *p, const uint8_t *src, size_t n) {
  memcpy(p, src, n);
  return n;
}

// Writes the CBOR bytes by hand: 0x84 opens an array of four and 0x6a a text of ten characters.
// The parts add up to 12 + 4 + 3 = 19 bytes.
void write_tbs(uint8_t *p, uint8_t u) {
  static const uint8_t kHead[] = {0x84, 0x6a, 'S', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e', '1'};
  size_t n = put(p, kHead, sizeof(kHead));
  n += put(p + n, kProtected, sizeof(kProtected));
  p[n++] = 0x40;  // empty external data
  p[n++] = 0x41;
  p[n++] = u;
  KASSERT(n == kTbsLen);
}

// The protected header and the payload must be the same bytes as in write_tbs, or the signature
// would not verify. The 80 in the key head counts 13 bytes from the map start, x, 3 bytes and y:
// 13 + 32 + 3 + 32.
void write_signed(uint8_t *p, const uint8_t pub[64], uint8_t u, const uint8_t sig[64]) {
  size_t n = 0;
  p[n++] = 0x84;
  n += put(p + n, kProtected, sizeof(kProtected));
  // {4: bstr(80)} holding the COSE_Key {1: 2, 3: -7, 4: [2], -1: 1, -2: x, -3: y}
  static const uint8_t kKeyHead[] = {0xa1, 0x04, 0x58, 0x50, 0xa6, 0x01, 0x02, 0x03, 0x26,
                                     0x04, 0x81, 0x02, 0x20, 0x01, 0x21, 0x58, 0x20};
  n += put(p + n, kKeyHead, sizeof(kKeyHead));
  n += put(p + n, pub, 32);
  static const uint8_t kY[] = {0x22, 0x58, 0x20};
  n += put(p + n, kY, sizeof(kY));
  n += put(p + n, pub + 32, 32);
  p[n++] = 0x41;
  p[n++] = u;
  static const uint8_t kSig[] = {0x58, 0x40};
  n += put(p + n, kSig, sizeof(kSig));
  n += put(p + n, sig, 64);
  KASSERT(n == kSignedLen);
}

uint32_t op_signed_ar_counter(yqp_ctx &y) {
  // A request shorter than 20 bytes has no word at 16, so bound becomes 0 and passes the limit
  // below.
  uint32_t bound = y.w >= 20 ? word(y, 16) : 0;
  int32_t u = get_boot_image_min_rollback(2);
  if (u < 0) return fail(y, ERR_INVALID_ARGS);
  alignas(4) uint8_t pub[64];
  int rc = dolvane_ec_public_key_p256(dolvane_conn, pub, sizeof(pub), nullptr, 0,
                                      DOLVANE_KEY_DEVICE);
  if (rc) {
    morvath_auth_open_session();
    return fail(y, ERR_INVALID_ARGS);
  }
  // CBOR puts integers up to 23 in one byte, the single byte that both writers leave for u; 24
  // would need two, 0x18 0x18.
  if (u > 23) return fail(y, ERR_NOT_SUPPORTED);
  if (!fits(y, kSignedOff + kSignedLen)) return fail(y, ERR_NOT_ENOUGH_BUFFER);
  write_tbs(y.buf + kTbsOff, (uint8_t)u);
  alignas(4) uint8_t digest[32];
  rc = dolvane_sha256(dolvane_conn, digest, sizeof(digest), y.buf + kTbsOff, kTbsLen);
  if (rc) {
    morvath_auth_open_session();
    return fail(y, rc);
  }
  alignas(4) uint8_t signature[64];
  rc = dolvane_ecdsa_sign_sha256(dolvane_conn, signature, sizeof(signature), digest, sizeof(digest), nullptr,
                                 0, DOLVANE_KEY_DEVICE, DOLVANE_CURVE_P256);
  // Signing returns a length on success, not 0, hence the test for a negative value and the
  // assertion on 64.
  if (rc < 0) {
    morvath_auth_open_session();
    return fail(y, rc);
  }
  KASSERT(rc == sizeof(signature));
  if (bound > 3915) return fail(y, ERR_INVALID_ARGS);
  write_signed(y.buf + kSignedOff, pub, (uint8_t)u, signature);
  put_word(y, 8, 0);
  put_word(y, 12, 0);
  put_word(y, 16, kTbsLen);
  put_word(y, 20, kSignedLen);
  return answer(y, 0, kSignedOff + kSignedLen);
}

}  // namespace

// args[2] is the buffer's capacity and args[3] the request length. Once the page is mapped the
// return is 0: errors of an operation travel in the reply head and the reply length in vals[0]. A
// length of 0 means no reply was written, as for an unknown operation.
int handle_yqp_provision_cmd(const mbox_req *req, mbox_rsp *rsp, handle_t mem) {
  if (req->argc != 4 || req->args[2] > YQP_BUF_SIZE || req->args[3] > req->args[2] ||
      mem == INVALID_IPC_HANDLE)
    return ERR_INVALID_ARGS;
  void *page = nullptr;
  if (keslin_mmap(&page, YQP_BUF_SIZE, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE,
                  mem) < 0)
    return ERR_INVALID_ARGS;
  yqp_ctx y = {(uint8_t *)page, req->args[3], req->args[2], 0};
  uint32_t len = 0;
  if (y.w <= 3) {
    KLOG("bad request length\n");
  } else {
    // Kept in y because the reply head needs it after the request may have been overwritten.
    y.op = word(y, 0);
    switch (y.op) {
      case YQP_OP_EC_PUBLIC_KEY: len = op_ec_public_key(y); break;
      case YQP_OP_ECDH: len = op_ecdh(y); break;
      case YQP_OP_DERIVE_LABEL: len = op_derive(y, false); break;
      case YQP_OP_DERIVE_FLEET_COMMON_KEY: len = op_derive(y, true); break;
      case YQP_OP_GET_ROLLBACK_VERSIONS: len = op_rollback_versions(y); break;
      case YQP_OP_GET_SIGNED_DOVA_AR_COUNTER: len = op_signed_ar_counter(y); break;
      default: break;
    }
  }
  rsp->valc = 1;
  rsp->vals[0] = len;
  long rc = keslin_munmap(page, YQP_BUF_SIZE);
  if (rc < 0) KLOG("munmap() failed: %d\n", (int)rc);
  return 0;
}
