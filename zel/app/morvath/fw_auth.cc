// Firmware image authentication.

#define KLOG_TAG "morvath-auth-srv"

#include "fw_auth.h"

#include <string.h>

#include "auth_srv.h"
#include "client.h"
#include "keslin/syscalls.h"
#include "kipc/log.h"
#include "lcs.h"
#include "mbox.h"
#include "mutil.h"
#include "otp_user.h"

namespace {

constexpr uint32_t kKeyBitsEc = 384, kKeyBitsRsa = 4096;
// Bits of the debug policy's fifth word: the first covers each image type, the other two one type
// apiece.
constexpr uint32_t kBypassAll = 0x40000000u, kBypassKru = 0x200u, kBypassRux = 0x100u;
const uint8_t kNoPubKey[8] = {'N', 'O', 'P', 'U', 'B', 'K', 'E', 'Y'};

enum scheme { SCHEME_ECDSA, SCHEME_RSA };

// morvath's own copy of the header page: only this copy is checked, hashed
// and handed to the managers, and the crypto service reads it from here.
alignas(4096) uint8_t hdr_copy[IMG_HDR_SIZE];

// With no callbacks the dispatcher checks header and body and keeps nothing, which is all command
// 1 does.
const fw_mgr_ops kNoOps = {nullptr, nullptr, nullptr};

struct auth_cmd {
  uint32_t cmd;
  uint32_t type;  // 0: any
  const fw_mgr_ops *ops;
};

// Constant-time comparison of public-length buffers.
bool same(const uint8_t *a, const uint8_t *b, size_t n) {
  // Differences are gathered with OR and judged at the end, so the running time does not tell
  // where the first one lies.
  uint8_t d = 0;
  for (size_t i = 0; i < n; i++) d |= a[i] ^ b[i];
  return d == 0;
}

// An unsigned image repeats the 8-byte marker through the whole key field, 64 times in 512 bytes.
// One differing group makes it an ordinary key.
bool is_nopubkey(const uint8_t *hdr) {
  for (uint32_t i = 0; i < IMG_PUB_KEY_SIZE; i += 8)
    if (memcmp(hdr + IMG_PUB_KEY + i, kNoPubKey, 8) != 0) return false;
  return true;
}

// Generation 2 with 1 in flag bits 4 and 5 selects ECDSA and then needs 1 in bits 9 to 12. The
// rest must look like RSA: 2 in bits 9 to 12 and bits 4 and 5 clear. Flags 0x210 thus pass in
// generation 2, but in generation 1 they reach the RSA test, where 0x210 is not 0x400, and are
// refused.
int select_scheme(const uint8_t *hdr, scheme *s) {
  uint32_t gen = img_word(hdr, IMG_GENERATION), flags = img_word(hdr, IMG_FLAGS);
  if (gen != 1 && gen != 2) {
    KLOG("Unsupported (%d) image generation\n", (int)gen);
    return ERR_INVALID_ARGS;
  }
  if (gen == 2 && (flags & 0x30) == 0x10) {
    if ((flags & 0x1e00) != 0x200) {
      KLOG("Unsupported (%d) signing alg\n", (int)flags);
      return ERR_INVALID_ARGS;
    }
    *s = SCHEME_ECDSA;
    return 0;
  }
  if ((flags & 0x1e30) != 0x400) {
    KLOG("Unsupported (%d) signing alg\n", (int)flags);
    return ERR_INVALID_ARGS;
  }
  *s = SCHEME_RSA;
  return 0;
}

// An equal version passes: with the counter at 5, version 5 is accepted and version 4 refused.
int rollback_vs_fuse(uint32_t ver, uint32_t counter) {
  if (ver < counter) {
    KLOG("Image rollback verison (%d) is smaller than OTP rollback version (%d)\n", (int)ver,
         (int)counter);
    return ERR_CHECKSUM_FAIL;
  }
  return 0;
}

int key_mismatch() {
  KLOG("Public key hash mismatch\n");
  return ERR_CHECKSUM_FAIL;
}

// Whether the public-key hash is one this image type accepts.
int accept_key(const uint8_t *hdr, const uint8_t hash[32]) {
  const uint32_t type = img_word(hdr, IMG_TYPE), ver = img_word(hdr, IMG_ROLLBACK);
  const uint32_t key_idx = img_word(hdr, IMG_FLAGS) >> 6 & 3;
  const uint32_t lcs = get_lcs();
  const uint32_t *policy = auth_debug_policy();
  uint32_t zel1 = 0, zelf = 0;
  if (type == fourcc("ZELF")) {
    // Outside production a debug policy can waive the rollback check: its first word must be 1
    // once bits 1 and 2 are ignored, and bit 2 of the fourth word must be set. The key check below
    // still runs.
    if (!(lcs != LCS_PRODUCTION && (policy[0] & ~6u) == 1 && (policy[3] & (1u << 2)))) {
      otp_get_ar_counters(&zel1, &zelf);
      int rc = rollback_vs_fuse(ver, zelf);
      if (rc) return rc;
    }
    // Built-in hashes exist for key indices 0 and 2, stored as entries 0 and 1. Without this test
    // index 1 would be halved to entry 0 and index 3 to entry 1.
    if (key_idx == 1 || key_idx == 3) return key_mismatch();
    if (!same(hash, morvath_zelf_key_hashes[key_idx / 2], 32)) return key_mismatch();
    return 0;
  }
  if (type == fourcc("ZEL1")) {
    otp_get_ar_counters(&zel1, &zelf);
    int rc = rollback_vs_fuse(ver, zel1);
    if (rc) return rc;
    alignas(4) uint8_t h[32];
    memcpy(h, hash, 32);
    if (!otp_pk_hash_compare(key_idx, h, 32)) return key_mismatch();
    return 0;
  }
  // The remaining types depend on a registered row; a type without one is refused as a bad
  // argument.
  const image_type_row *row = find_image_type(type);
  if (!row) return ERR_INVALID_ARGS;
  if (row->pk_hash && same(row->pk_hash, hash, 32)) {
    if (lcs == LCS_PRODUCTION && ver < row->min_rollback) {
      KLOG("Unsupported rollback version (%u)\n", ver);
      return ERR_NOT_ALLOWED;
    }
    return 0;
  }
  // The row's second key counts in life-cycle states 1 and 2 only, so in production it ends as a
  // key mismatch.
  if (row->pk_hash2 && (lcs == 1 || lcs == 2) && same(row->pk_hash2, hash, 32)) return 0;
  return key_mismatch();
}

// Steps with the crypto service over the header copy in slot `slot`.
int check_signature(const uint8_t *hdr, uint32_t slot, scheme s) {
  const uint32_t bits = s == SCHEME_ECDSA ? kKeyBitsEc : kKeyBitsRsa;
  uint8_t hash[32];
  // The key size goes into the hash behind the key bytes, little-endian: 384 is 0x180 and gives 80
  // 01 00 00. A key hash is therefore tied to its size as well.
  uint8_t bits_le[4] = {(uint8_t)bits, (uint8_t)(bits >> 8), 0, 0};
  int rc = dolvane_hash_shm_sha256(dolvane_conn, hash, sizeof hash, slot, IMG_PUB_KEY,
                                   IMG_PUB_KEY_SIZE, bits_le, sizeof bits_le);
  if (rc < 0) {
    KLOG("Failed (%d) to calc pub key hash\n", rc);
    // The session is reopened for the requests to come; this one still fails with the service's
    // error.
    morvath_auth_open_session();
    return rc;
  }
  // The key must be accepted before the signature is looked at, since a valid signature by an
  // unknown key proves nothing.
  rc = accept_key(hdr, hash);
  if (rc) return rc;

  if (img_word(hdr, IMG_FLAGS) & IMG_FLAG_CHIP_BINDING) {
    uint8_t want[32] = {};
    otp_get_chip_id(want, sizeof want);
    uint32_t off = img_word(hdr, IMG_GENERATION) == 1 ? IMG_CHIP_ID_GEN1 : IMG_CHIP_ID_GEN2;
    if (!same(want, hdr + off, 32)) return ERR_NOT_ALLOWED;
  }

  // This point is reached only after accept_key, so the hash of the marker pattern itself has to
  // be registered for the image type.
  if (s == SCHEME_RSA && is_nopubkey(hdr)) {
    // Unsigned images are a development aid; production parts refuse them.
    if (get_lcs() == LCS_PRODUCTION) return ERR_NOT_ALLOWED;
    KLOG("Allow NOPUBKEY signed image\n");
    return 0;
  }
  if (s == SCHEME_RSA) {
    if (img_word(hdr, IMG_TYPE) != fourcc("WOLK")) return ERR_NOT_ALLOWED;
    uint8_t digest[32];
    rc = dolvane_hash_shm_sha256(dolvane_conn, digest, sizeof digest, slot, IMG_SIGNED_OFFSET,
                                 IMG_SIGNED_SIZE, nullptr, 0);
    if (rc < 0) {
      KLOG("Failed (%d) to calc image hdr hash\n", rc);
      morvath_auth_open_session();
      return rc;
    }
    rc = dolvane_rsa_verify_shm(dolvane_conn, kKeyBitsRsa, 65537, slot, IMG_PUB_KEY, slot, 0,
                                digest);
  } else {
    uint8_t digest[48];
    rc = dolvane_hash_shm_sha384(dolvane_conn, digest, sizeof digest, slot, IMG_SIGNED_OFFSET,
                                 IMG_SIGNED_SIZE, nullptr, 0);
    if (rc < 0) {
      KLOG("Failed (%d) to calc image hdr hash\n", rc);
      morvath_auth_open_session();
      return rc;
    }
    // The 96-byte signature lies at the start of the header, outside the signed range, which
    // begins at 0x200 and so takes in the public key too.
    rc = dolvane_ecdsa_verify(dolvane_conn, digest, sizeof digest, hdr, 96, hdr + IMG_PUB_KEY, 96,
                              DOLVANE_CURVE_P384);
  }
  if (rc < 0) {
    KLOG("Signature verification failed (%d)\n", rc);
    morvath_auth_open_session();
    return rc;
  }
  return 0;
}

// Everything before the manager's load: the header copy is shared with the
// crypto service for these checks only.
int verify_header(const uint8_t *hdr) {
  scheme s;
  handle_t ref = (handle_t)keslin_memref_create(hdr_copy, sizeof hdr_copy, KESLIN_MEMREF_FLAG_READ);
  if (ref < 0) return ref;
  int slot = dolvane_shm_map(dolvane_conn, ref, IMG_HDR_SIZE, DOLVANE_SHM_RO);
  // The handle is closed before the result is examined, so success and failure both give it back.
  keslin_close(ref);
  if (slot < 0) {
    morvath_auth_open_session();
    return slot;
  }
  int rc = select_scheme(hdr, &s);
  if (rc == 0) rc = check_signature(hdr, (uint32_t)slot, s);
  int urc = dolvane_shm_unmap(dolvane_conn, 0);
  if (urc < 0) {
    morvath_auth_open_session();
    return urc;
  }
  return rc;
}

bool bypassed(const uint8_t *hdr) {
  // The debug policy never relaxes a production part.
  if (get_lcs() == LCS_PRODUCTION) return false;
  const uint32_t *policy = auth_debug_policy();
  uint32_t mask = kBypassAll, type = img_word(hdr, IMG_TYPE);
  if (type == fourcc("KRUF")) mask |= kBypassKru;
  if (type == fourcc("RUX\0")) mask |= kBypassRux;
  // The first word must be 2 once bits 0 and 2 are ignored, so 2, 3, 6 and 7 qualify. The fifth
  // word must then hold the general bit or the one for this image type.
  return (policy[0] & ~5u) == 2 && (policy[4] & mask);
}

// The generation decides the digest at IMG_BODY_HASH: 32 bytes end at 0x440 and 64 bytes at 0x460,
// just where that generation's chip id begins. The bytes are hashed in physical memory at the
// address from the request.
int body_hash(const uint8_t *hdr, const mbox_req *req, uint32_t domain) {
  const uint32_t gen = img_word(hdr, IMG_GENERATION), len = img_word(hdr, IMG_BODY_LEN);
  uint8_t digest[64];
  size_t dlen;
  int rc;
  if (gen == 1) {
    dlen = 32;
    rc = dolvane_hash_phys_sha256(dolvane_conn, digest, dlen, req->args[2], req->args[3], len,
                                  domain);
  } else if (gen == 2) {
    dlen = 64;
    rc = dolvane_hash_phys_sha512(dolvane_conn, digest, dlen, req->args[2], req->args[3], len,
                                  domain);
  } else {
    // A bypassed header has not been through select_scheme, so an unsupported generation can still
    // arrive here.
    return ERR_NOT_SUPPORTED;
  }
  if (rc < 0) {
    KLOG("Failed (%d) to calculate body hash\n", rc);
    morvath_auth_open_session();
    return rc;
  }
  if (!same(digest, hdr + IMG_BODY_HASH, dlen)) {
    KLOG("Image body: hash mismatch\n");
    return ERR_CHECKSUM_FAIL;
  }
  return 0;
}

}  // namespace

uint32_t img_word(const uint8_t *hdr, uint32_t off) {
  uint32_t v;
  // Copying the bytes avoids reading a word through a pointer that may not be aligned for it.
  memcpy(&v, hdr + off, 4);
  return v;
}

const uint8_t *img_cfg(const uint8_t *hdr) {
  switch (img_word(hdr, IMG_GENERATION)) {
    case 1: return hdr + IMG_CFG_GEN1;
    case 2: return hdr + IMG_CFG_GEN2;
    default: return nullptr;
  }
}

extern const fw_mgr_ops kru_fw_ops, rux_fw_ops, dsp_fw_ops;

int fw_auth_dispatch(uint32_t lead_word, const mbox_req *req, handle_t mem) {
  static const uint32_t kDomains[] = {3, 4, 4};
  static const auth_cmd kCmds[] = {
      {ZEL_MB_CMD_AUTH_IMG, 0, &kNoOps},
      {ZEL_MB_CMD_KRU_AUTH_IMG, fourcc("KRUF"), &kru_fw_ops},
      {ZEL_MB_CMD_RUX_AUTH_IMG, fourcc("RUX\0"), &rux_fw_ops},
      {ZEL_MB_CMD_DSP_AUTH_IMG, fourcc("DSPF"), &dsp_fw_ops},
  };
  const auth_cmd *c = nullptr;
  for (const auth_cmd &k : kCmds)
    if (k.cmd == req->cmd) c = &k;
  if (!c) return ERR_CMD_UNKNOWN;

  uint32_t domain = 1;
  if (req->cmd == ZEL_MB_CMD_AUTH_IMG) {
    // The lead word indexes kDomains, which has three entries, so 3 is the first value refused.
    if (lead_word >= 3) {
      KLOG("Unhandled mailbox\n");
      return ERR_INVALID_ARGS;
    }
    domain = kDomains[lead_word];
  }
  if (req->argc != 4 || mem == INVALID_IPC_HANDLE) return ERR_INVALID_ARGS;
  void *page = nullptr;
  if (keslin_mmap(&page, IMG_HDR_SIZE, KESLIN_MMAP_FLAG_PROT_READ, mem) < 0)
    return ERR_INVALID_ARGS;
  // The client's page is read once, here; a rewrite during the request
  // changes nothing we check or keep.
  memcpy(hdr_copy, page, IMG_HDR_SIZE);
  long urc = keslin_munmap(page, IMG_HDR_SIZE);
  if (urc < 0) KLOG("munmap() failed: %d\n", (int)urc);
  const uint8_t *hdr = hdr_copy;

  int rc = 0;
  // The type is checked ahead of the bypass, so even a bypassed header cannot reach another
  // block's manager.
  if (c->type && img_word(hdr, IMG_TYPE) != c->type) {
    KLOG("Unsupported image type\n");
    rc = ERR_INVALID_ARGS;
  } else if (!bypassed(hdr)) {
    rc = verify_header(hdr);
  }
  // The manager's load comes before the body hash, which lets it set up its regions before the
  // body is measured.
  if (rc == 0 && c->ops->fw_load) rc = c->ops->fw_load(hdr, req->args[2], req->args[3]);
  if (rc == 0) {
    rc = body_hash(hdr, req, domain);
    if (rc == 0 && c->ops->fw_load_complete) rc = c->ops->fw_load_complete(hdr);
    // The release runs only after a successful load. A load that fails must undo its own work, and
    // parts accepted by earlier requests stay in place.
    if (rc != 0 && c->ops->fw_release) c->ops->fw_release();
  }
  // The managers' header pointer leads into this copy, so whatever they need later must be copied
  // during their callbacks.
  memwipe(hdr_copy, sizeof hdr_copy);
  return rc;
}
