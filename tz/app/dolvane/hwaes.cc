// "com.ostrell.keslin.hwaes": one AES-CBC or AES-GCM operation per request
// on the engine. Items travel inline or in up to eight shared-memory
// buffers; the key is plain or an opaque handle of hwkey, redeemed here
// under dolvane's own identity.
//
// Request: {cmd 2, 0, seven data descriptors (key, iv, aad, text_in, tag_in,
// text_out, tag_out), key_type, padding, mode, num_handles, encrypt, 0}
// (200 bytes), one shared-memory descriptor per handle, then inline data.

#define KLOG_TAG "hwaes_srv"
#define KASSERT_SRC "hwaes_srv"

#include "hwaes.h"

#include <stdlib.h>
#include <string.h>

#include "crypt_deploy.h"
#include "iecs.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "services.h"
#include "sss.h"

static const uuid_t hwaes_apploader = MAIN_UUID_APPLOADER;
static const uuid_t hwaes_faceauth = MAIN_UUID_SLOT78_OWNER;
static const uuid_t hwaes_client = MAIN_UUID_HWAES_CLIENT;
static const uuid_t hwaes_crypt_client = MAIN_UUID_CRYPT_CLIENT;
static const uuid_t *const hwaes_allowed[] = {&hwaes_apploader, &hwaes_faceauth, &hwaes_client,
                                              &hwaes_crypt_client};
// The count must match the entries of hwaes_allowed: a smaller one would leave out the last
// clients, a larger one would run past the array.
static const struct kipc_port_acl hwaes_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 4, hwaes_allowed,
                                               nullptr};
static const struct kipc_port hwaes_port = {HWAES_PORT, HWAES_MSG_MAX_SIZE, 1, &hwaes_acl, nullptr};
// Only the message handler is set and it ignores its context, so a request has to bring everything
// it needs and no cipher state carries over to the next one.
static const struct kipc_srv_ops hwaes_ops = {nullptr, hwaes_on_message, nullptr, nullptr, nullptr};

// The identity under which opaque handles are redeemed: dolvane's own, the
// one reader of every opaque key slot.
static const uuid_t hwaes_redeemer = MAIN_UUID_DOLVANE;

// Translates a redeemed descriptor into the engine's key type and size code; key_len counts the
// bytes after the 4-byte type. For plain keys 16, 24 and 32 bytes give codes 0, 1 and 2. A fuse
// key gets code 2 whatever key_len is. On an error the two outputs are left alone.
int hwaes_key_type_mapping(const struct hwaes_fuse_key_desc *desc, size_t key_len,
                           uint32_t *sss_key_type, uint32_t *key_size_code) {
  uint32_t type = desc->key_type;
  if (type == HWAES_KEY_TYPE_FUSE) {
    *sss_key_type = SSS_KEY_KM_BLACK;
    *key_size_code = 2;
    return 0;
  }
  if (type == HWAES_KEY_TYPE_PLAIN) {
    if (key_len != 16 && key_len != 24 && key_len != 32) {
      KLOG_TAGGED("hwaes", "key length is invalid: %zu\n", key_len);
      return ERR_INVALID_ARGS;
    }
    *sss_key_type = SSS_KEY_PLAIN;
    *key_size_code = (uint32_t)(key_len - 16) / 8;
    return 0;
  }
  return ERR_INVALID_ARGS;
}

// Turns one descriptor (offset, length, buffer index, reserved word) into a pointer and length.
// ERR_IO means that the descriptor or its buffer does not fit the use, ERR_INVALID_ARGS that the
// range is bad; hwaes_resolve maps the two to different statuses, so keep them apart.
int hwaes_check_data_desc(const uint8_t *desc, uint32_t prot, const hwaes_shm *shms,
                          size_t shm_count, uint8_t *base, size_t limit, size_t *cursor,
                          uint8_t **ptr, size_t *len) {
  uint64_t off = iecs_le64(desc), n = iecs_le64(desc + 8);
  uint32_t index = iecs_le32(desc + 16), reserved = iecs_le32(desc + 20);
  *ptr = nullptr;
  *len = 0;
  if (reserved) {
    KLOG("bad data descriptor, reserved not 0, (%d)\n", (int)reserved);
    return ERR_IO;
  }
  // A zero length means the item is absent: its offset and index are not looked at, and the
  // pointer stays null. Whether the item was required is decided later, in hwaes_process_aes.
  if (!n) return 0;
  if (index == HWAES_INLINE) {
    // Inline items must follow one another without overlap, though gaps are allowed. Without
    // handles the cursor starts at 200: a 16-byte key at 200 moves it to 216, and an iv at 208 is
    // then refused.
    if (off < *cursor) {
      KLOG("invalid descriptor offset (%zu < %zu)\n", (size_t)off, *cursor);
      return ERR_INVALID_ARGS;
    }
    // Checked before the addition because the sum could wrap: offset 2^64 - 8 with length 16 would
    // add up to 8 and pass the limit test below.
    if (n > UINT64_MAX - off) {
      KLOG("the calculation of offset overflows\n");
      return ERR_INVALID_ARGS;
    }
    if (off + n > limit) {
      KLOG("offset (%zu) exceeds the maximum message size\n", (size_t)(off + n));
      return ERR_INVALID_ARGS;
    }
    *ptr = base + off;
    *cursor = off + n;
  } else {
    // shm_count is the number of buffers actually mapped, so an accepted index has a valid address
    // and size behind it.
    if (index >= shm_count) {
      KLOG("invalid shared memory index\n");
      return ERR_IO;
    }
    // Every requested bit must be there. Outputs ask for read and write, so a buffer sent without
    // its write flag can hold inputs only.
    if ((shms[index].prot & prot) != prot) {
      KLOG("invalid shared memory protect flag\n");
      return ERR_IO;
    }
    if (n > UINT64_MAX - off) {
      KLOG("the calculation of end_offset overflows \n");
      return ERR_INVALID_ARGS;
    }
    // A range may end exactly at the buffer's end. The cursor is not used here, so items in shared
    // memory may come in any order.
    if (off + n > shms[index].size) {
      KLOG("data exceeds shared memory boundaries\n");
      return ERR_INVALID_ARGS;
    }
    *ptr = shms[index].addr + off;
  }
  *len = n;
  return 0;
}

// Redeems an opaque handle into the 52-byte descriptor.
static int hwaes_redeem(const hwaes_op *op, struct hwaes_fuse_key_desc *desc, size_t *desc_len) {
  if (op->key_len > HWAES_OPAQUE_HANDLE_MAX) {
    KLOG_TAGGED("hwaes", "Wrong opaque handle length: %zu\n", op->key_len);
    return HWAES_STATUS_INVALID;
  }
  // key_len is at least 1 here because hwaes_process_aes refuses an empty key first; otherwise the
  // index would wrap.
  if (op->key[op->key_len - 1] != 0) {
    KLOG_TAGGED("hwaes", "Opaque handle is not null-terminated\n");
    return HWAES_STATUS_INVALID;
  }
  // Redemption compares 32 bytes: a shorter handle is copied into a zeroed
  // token first, so nothing past its end is read (and it matches nothing).
  uint8_t token[HWKEY_OPAQUE_HANDLE_SIZE] = {0};
  memcpy(token, op->key, op->key_len < sizeof(token) ? op->key_len : sizeof(token));
  uint32_t rc = get_opaque_key(&hwaes_redeemer, token, (uint8_t *)desc, sizeof(*desc), desc_len);
  dolvane_wipe(token, sizeof(token));
  if (rc != 0) {
    KLOG_TAGGED("hwaes", "Failed to retrieve opaque key: %u\n", rc);
    return HWAES_STATUS_BAD_DESCRIPTOR;
  }
  // The first four bytes are the key type. At least one key byte must follow, since the caller
  // subtracts 4 from this length.
  if (*desc_len <= 4) {
    KLOG_TAGGED("hwaes", "fuse key length is invalid\n");
    return HWAES_STATUS_BAD_DESCRIPTOR;
  }
  return HWAES_STATUS_OK;
}

static bool hwaes_present(const uint8_t *p, size_t len) { return p && len; }

// An empty IV was refused by the caller, so 1 to 12 bytes pass. The tag must be present on just
// one side, as output when encrypting and as input when decrypting, with 1 to 16 bytes. AAD is
// optional.
static int hwaes_check_gcm(const hwaes_op *op) {
  const char *why = nullptr;
  if (op->iv_len > 12) {
    why = "IV length is invalid in GCM mode\n";
  } else if (op->encrypt) {
    if (hwaes_present(op->tag_in, op->tag_in_len))
      why = "Input authentication tag set while encrypting in GCM mode\n";
    else if (!hwaes_present(op->tag_out, op->tag_out_len))
      why = "Missing output authentication tag in GCM mode\n";
    else if (op->tag_out_len > 16)
      why = "Output authentication tag length is invalid in GCM mode\n";
  } else {
    if (!hwaes_present(op->tag_in, op->tag_in_len))
      why = "Missing input authentication tag in GCM mode\n";
    else if (hwaes_present(op->tag_out, op->tag_out_len))
      why = "Output authentication tag set while decrypting in GCM mode\n";
    else if (op->tag_in_len > 16)
      why = "Input authentication tag length is invalid in GCM mode\n";
  }
  if (why) KLOG_TAGGED("hwaes", "%s", why);
  return why ? HWAES_STATUS_INVALID : HWAES_STATUS_OK;
}

// No padding is applied, so the text must be whole blocks: 32 bytes pass, 20 do not. An IV of
// exactly one block is required, and AAD or a tag is refused rather than ignored, so a caller
// cannot believe it was authenticated.
static int hwaes_check_cbc(const hwaes_op *op) {
  const char *why = nullptr;
  if (op->text_in_len % 16) {
    KLOG_TAGGED("hwaes", "text_in_len (%zd) is not a multiple of AES_BLOCK_SIZE\n",
                (ssize_t)op->text_in_len);
    return HWAES_STATUS_INVALID;
  }
  if (op->iv_len != 16)
    why = "IV length is invalid in CBC mode\n";
  else if (hwaes_present(op->aad, op->aad_len))
    why = "AAD is not supported in CBC mode\n";
  else if (hwaes_present(op->tag_in, op->tag_in_len) || hwaes_present(op->tag_out, op->tag_out_len))
    why = "Authentication tag is not supported in CBC mode\n";
  if (why) KLOG_TAGGED("hwaes", "%s", why);
  return why ? HWAES_STATUS_INVALID : HWAES_STATUS_OK;
}

// Checks a resolved request and runs it on the engine. The key is settled before the other items
// are looked at, so a handle that cannot be redeemed is reported even when the iv is missing too.
int hwaes_process_aes(const hwaes_op *op) {
  if (op->padding != 0) {
    KLOG_TAGGED("hwaes", "the padding type is not implemented yet\n");
    return HWAES_STATUS_UNSUPPORTED;
  }
  if (!op->key || !op->key_len) {
    KLOG_TAGGED("hwaes", "key argument is missing\n");
    return HWAES_STATUS_INVALID;
  }
  // Holds the redeemed key, so once hwaes_redeem has been called the ways out go through the label
  // that wipes it. The direct returns leave while it is still all zeros or unused.
  struct hwaes_fuse_key_desc desc;
  memset(&desc, 0, sizeof(desc));
  const uint8_t *key = op->key;
  size_t key_len = op->key_len;
  uint32_t sss_type = SSS_KEY_PLAIN, code = 0;
  int status = HWAES_STATUS_OK;
  if (op->key_type == HWAES_KEY_PLAIN) {
    if (key_len != 16 && key_len != 24 && key_len != 32) {
      KLOG_TAGGED("hwaes", "key length is invalid: %zu\n", key_len);
      KLOG_TAGGED("hwaes", "plaintext key length is invalid\n");
      return HWAES_STATUS_INVALID;
    }
    code = (uint32_t)(key_len - 16) / 8;
  } else if (op->key_type == HWAES_KEY_OPAQUE) {
    size_t desc_len = 0;
    status = hwaes_redeem(op, &desc, &desc_len);
    if (status) goto out;
    // A full 52-byte descriptor leaves 48 key bytes, which suits a fuse key. A plain key needs a
    // descriptor of 20, 28 or 36 bytes.
    if (hwaes_key_type_mapping(&desc, desc_len - 4, &sss_type, &code)) {
      KLOG_TAGGED("hwaes", "hwaes_key_type_mapping() failed\n");
      status = HWAES_STATUS_INVALID;
      goto out;
    }
    // The key now points into desc, which therefore must not be wiped before the engine call has
    // returned.
    key = desc.key;
    key_len = desc_len - 4;
  } else {
    KLOG_TAGGED("hwaes", "key type is invalid\n");
    return HWAES_STATUS_INVALID;
  }

  {
    // These three are needed in both modes; AAD and tags are left to the mode checks. The braces
    // matter: C++ does not let the earlier gotos jump over an initialised variable in the same
    // scope.
    const char *missing = !hwaes_present(op->iv, op->iv_len)               ? "iv"
                          : !hwaes_present(op->text_in, op->text_in_len)   ? "text_in"
                          : !hwaes_present(op->text_out, op->text_out_len) ? "text_out"
                                                                           : nullptr;
    if (missing) {
      KLOG_TAGGED("hwaes", "%s argument is missing\n", missing);
      status = HWAES_STATUS_INVALID;
      goto out;
    }
  }
  // Neither mode changes the length of the text, since padding is refused and the GCM tag travels
  // as its own item.
  if (op->text_in_len != op->text_out_len) {
    KLOG_TAGGED("hwaes", "text_in_len (%zd) is not equal to text_out_len (%zd)\n",
                (ssize_t)op->text_in_len, (ssize_t)op->text_out_len);
    status = HWAES_STATUS_INVALID;
    goto out;
  }

  // Has no initialiser because the gotos above jump over it.
  int rc;
  if (op->mode == HWAES_MODE_GCM) {
    status = hwaes_check_gcm(op);
    if (status) goto out;
    if (op->encrypt) {
      rc = crypto_aes_gcm_enc(op->tag_out, op->tag_out_len, op->text_out, op->text_out_len, key,
                              key_len, sss_type, code, op->iv, op->iv_len, op->aad, op->aad_len,
                              op->text_in, op->text_in_len);
    } else {
      rc = crypto_aes_gcm_dec(op->text_out, op->text_out_len, key, key_len, sss_type, code, op->iv,
                              op->iv_len, op->aad, op->aad_len, op->tag_in, op->tag_in_len,
                              op->text_in, op->text_in_len);
      // A cleartext that did not authenticate is not handed out.
      if (rc < 0 || (size_t)rc != op->text_in_len) dolvane_wipe(op->text_out, op->text_out_len);
    }
  } else if (op->mode == HWAES_MODE_CBC) {
    status = hwaes_check_cbc(op);
    if (status) goto out;
    rc = op->encrypt ? crypto_aes_cbc_enc(op->text_out, op->text_out_len, key, key_len, sss_type,
                                          code, op->iv, op->iv_len, op->text_in, op->text_in_len)
                     : crypto_aes_cbc_dec(op->text_out, op->text_out_len, key, key_len, sss_type,
                                          code, op->iv, op->iv_len, op->text_in, op->text_in_len);
  } else {
    KLOG_TAGGED("hwaes", "AES mode %d is not implemented yet\n", (int)op->mode);
    status = HWAES_STATUS_UNSUPPORTED;
    goto out;
  }
  // Success is the full byte count; a negative or shorter result becomes one failure status for
  // either mode.
  if (rc < 0 || (size_t)rc != op->text_in_len) {
    KLOG_TAGGED("hwaes", "(%d) != (%zu)\n", rc, op->text_in_len);
    status = HWAES_STATUS_FAILURE;
  }
out:
  dolvane_wipe(&desc, sizeof(desc));
  return status;
}

// The shared-memory buffers of one message; 0 or the status of the first
// refused one (those mapped so far stay in shms for the clean-up).
static int hwaes_map_shm(const uint8_t *req, const handle_t *handles, size_t count, hwaes_shm *shms,
                         size_t *mapped) {
  for (size_t i = 0; i < count; i++) {
    // Descriptor i describes handles[i], so the client must list both in the same order.
    const uint8_t *d = req + HWAES_REQ_HDR_SIZE + HWAES_SHM_DESC_SIZE * i;
    uint64_t size = iecs_le64(d);
    uint32_t write = iecs_le32(d + 8), reserved = iecs_le32(d + 12);
    if (reserved) {
      KLOG("bad shared memory descriptor, reserved not 0, (%d)\n", (int)reserved);
      return HWAES_STATUS_BAD_DESCRIPTOR;
    }
    if (write > 1) {
      KLOG("the write flag (%u) of shared memory is invalid.\n", write);
      return HWAES_STATUS_BAD_DESCRIPTOR;
    }
    // A message that ends before this descriptor is refused here: the request buffer was cleared
    // beforehand, so the size reads as 0.
    if (size == 0 || size % HWAES_PAGE_SIZE) {
      KLOG("size (%zu) of shared memory is invalid.\n", (size_t)size);
      return HWAES_STATUS_INVALID;
    }
    // Writing is granted only when asked for. The same flags are stored with the buffer, where
    // hwaes_check_data_desc tests them for each item.
    uint32_t prot = KESLIN_MMAP_FLAG_PROT_READ | (write ? KESLIN_MMAP_FLAG_PROT_WRITE : 0);
    void *addr = nullptr;
    if (keslin_mmap(&addr, size, prot, handles[i]) < 0) {
      KLOG("failed to mmap() shared memory for handle (%zu).\n", i);
      return HWAES_STATUS_MAP_FAILED;
    }
    // The count below grows only after a successful mapping, so clean-up unmaps exactly the
    // buffers that exist.
    shms[i] = {static_cast<uint8_t *>(addr), size, prot};
    *mapped = i + 1;
  }
  return HWAES_STATUS_OK;
}

// Resolves the seven items into op; the status of the first refused one.
static int hwaes_resolve(uint8_t *req, size_t msg_len, uint8_t *rsp, const hwaes_shm *shms,
                         size_t shm_count, size_t header, hwaes_op *op, size_t *out_cursor) {
  // The three tables follow the order of the descriptors in the request, and entries from 5 on are
  // outputs. A new item must be added to all of them at the same position.
  static const char *const names[7] = {"key",    "iv",       "aad",    "text_in",
                                       "tag_in", "text_out", "tag_out"};
  uint8_t **ptrs[7] = {
      (uint8_t **)&op->key,    (uint8_t **)&op->iv, (uint8_t **)&op->aad, (uint8_t **)&op->text_in,
      (uint8_t **)&op->tag_in, &op->text_out,       &op->tag_out};
  size_t *lens[7] = {&op->key_len,    &op->iv_len,       &op->aad_len,    &op->text_in_len,
                     &op->tag_in_len, &op->text_out_len, &op->tag_out_len};
  // Inputs and outputs have separate cursors because inline inputs lie in the request and inline
  // outputs in the response. Inputs start past the header and the shared-memory descriptors.
  size_t in_cursor = header;
  *out_cursor = HWAES_RSP_HDR_SIZE;
  for (int i = 0; i < 7; i++) {
    bool out = i >= 5;
    // Inputs are bounded by the received length, outputs by the largest message. After the loop
    // out_cursor is the end of the last inline output, or still the bare header when the outputs
    // are in shared memory.
    int rc = hwaes_check_data_desc(
        req + HWAES_REQ_KEY + HWAES_DATA_DESC_SIZE * i,
        out ? KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE : KESLIN_MMAP_FLAG_PROT_READ,
        shms, shm_count, out ? rsp : req, out ? HWAES_MSG_MAX_SIZE : msg_len,
        out ? out_cursor : &in_cursor, ptrs[i], lens[i]);
    if (rc) {
      KLOG("failed to set %s\n", names[i]);
      return rc == ERR_INVALID_ARGS ? HWAES_STATUS_INVALID
             : rc == ERR_IO         ? HWAES_STATUS_BAD_DESCRIPTOR
                                    : HWAES_STATUS_FAILURE;
    }
  }
  return HWAES_STATUS_OK;
}

// Failures take two ways. Those that set result and go to out are not answered, and the error is
// returned to the caller; those that set status and go to reply are answered, and the handler
// returns 0 if the send succeeds.
int hwaes_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  uint8_t *req = static_cast<uint8_t *>(aligned_alloc(HWAES_PAGE_SIZE, HWAES_MSG_MAX_SIZE));
  uint8_t *rsp = static_cast<uint8_t *>(aligned_alloc(HWAES_PAGE_SIZE, HWAES_MSG_MAX_SIZE));
  if (!req || !rsp) {
    KLOG("failed to allocate memory for req/resp msg.\n");
    free(req);
    free(rsp);
    return ERR_NO_MEMORY;
  }
  // Fields a short message lacks read as zero. Eight bytes with command 2 thus have no handles and
  // no items, and are answered as invalid for the missing key.
  memset(req, 0, HWAES_MSG_MAX_SIZE);
  // Gaps the client leaves between inline outputs are sent as zeros, not as old heap contents.
  memset(rsp, 0, HWAES_MSG_MAX_SIZE);
  handle_t handles[HWAES_MAX_HANDLES];
  size_t handle_count = 0, mapped = 0;
  hwaes_shm shms[HWAES_MAX_HANDLES] = {};
  int result = 0;
  int status;
  size_t rsp_len = HWAES_RSP_HDR_SIZE;
  uint32_t cmd = 0, reserved;
  size_t msg_len = 0;

  // Read the message with its handles.
  {
    ipc_msg_info_t info;
    long rc = keslin_get_msg(chan, &info);
    if (rc < 0) {
      KLOG("failed (%d) to get_msg()\n", (int)rc);
    } else {
      // The first eight bytes, command and reserved word, are read without a further length check.
      if (info.len < 8 || info.len > HWAES_MSG_MAX_SIZE) {
        KLOG("unexpected msg size: buffer too small or too big\n");
        rc = ERR_BAD_LEN;
      } else if (info.num_handles > HWAES_MAX_HANDLES) {
        KLOG("too many shared memory handles\n");
        rc = ERR_BAD_LEN;
      } else {
        ipc_iovec_t iov = {req, HWAES_MSG_MAX_SIZE};
        ipc_msg_t msg = {1, &iov, info.num_handles, handles};
        rc = keslin_read_msg(chan, info.id, 0, &msg);
        if (rc < 0) {
          KLOG("failed (%d) to read_msg()\n", (int)rc);
        } else {
          KASSERT(rc == (int)info.len);
          // Set only after a successful read, so that clean-up closes no handle that was not
          // received.
          handle_count = info.num_handles;
          msg_len = info.len;
        }
      }
      keslin_put_msg(chan, info.id);  // unread handles go with it
    }
    if (rc < 0) {
      KLOG("failed (%d) to hwaes_read_req()\n", (int)rc);
      result = (int)rc;
      goto out;
    }
  }

  reserved = iecs_le32(req + 4);
  if (reserved) {
    KLOG("bad general header, reserved not 0, (%d)\n", (int)reserved);
    result = ERR_NOT_VALID;
    goto out;
  }
  cmd = iecs_le32(req);
  // An unknown command is answered before the rest of the header is examined, since that layout
  // belongs to command 2 alone.
  if (cmd != HWAES_CMD_CRYPT) {
    KLOG("unsupported request: %d\n", (int)cmd);
    status = HWAES_STATUS_UNSUPPORTED;
    goto reply;
  }
  reserved = iecs_le32(req + HWAES_REQ_RESERVED2);
  if (reserved) {
    KLOG("bad cmd header, reserved not 0, (%d)\n", (int)reserved);
    result = ERR_NOT_VALID;
    goto out;
  }
  {
    uint32_t num_handles = iecs_le32(req + HWAES_REQ_NUM_HANDLES);
    // Later offsets are computed from the received count. A client that counted differently would
    // have placed its inline data elsewhere, so the message is dropped.
    if (num_handles != handle_count) {
      KLOG("header specified num_handles(%zu) is not equal to the num_handles(%zu)\n",
           (size_t)num_handles, handle_count);
      result = ERR_NOT_VALID;
      goto out;
    }
  }
  status = hwaes_map_shm(req, handles, handle_count, shms, &mapped);
  if (status) {
    KLOG("failed to hwaes_map_shm()\n");
    goto reply;
  }
  {
    // Lives in its own block because the gotos to reply may not jump over its initialisation.
    hwaes_op op = {};
    size_t out_cursor;
    status =
        hwaes_resolve(req, msg_len, rsp, shms, mapped,
                      HWAES_REQ_HDR_SIZE + HWAES_SHM_DESC_SIZE * handle_count, &op, &out_cursor);
    if (!status) {
      op.key_type = iecs_le32(req + HWAES_REQ_KEY_TYPE);
      op.padding = iecs_le32(req + HWAES_REQ_PADDING);
      op.mode = iecs_le32(req + HWAES_REQ_MODE);
      op.encrypt = iecs_le32(req + HWAES_REQ_ENCRYPT) != 0;
      status = hwaes_process_aes(&op);
      // Only a successful operation extends the reply beyond the header to cover the inline
      // outputs.
      if (!status) rsp_len = out_cursor;
    }
  }

reply:
  // The reply to command 2 carries 3.
  iecs_put_le32(rsp, cmd | 1);
  iecs_put_le32(rsp + 4, (uint32_t)status);
  // With a failure only the header goes out, so whatever the engine had written inline stays here.
  if (status) rsp_len = HWAES_RSP_HDR_SIZE;
  {
    int rc = kipc_send1(chan, rsp, (uint32_t)rsp_len);
    // A partial send counts as an error too, although the reply can no longer be corrected.
    if (rc != (int)rsp_len) {
      KLOG("failed (%d) to send message. Expected to send %zu bytes.\n", rc, rsp_len);
      result = rc < 0 ? rc : ERR_BAD_LEN;
    }
  }

out:
  // Every exit, answered or not, releases what the message brought.
  for (size_t i = 0; i < mapped; i++) {
    long rc = keslin_munmap(shms[i].addr, shms[i].size);
    if (rc < 0) KLOG("munmap(shms[%zu]) failed: %d\n", i, (int)rc);
  }
  for (size_t i = 0; i < handle_count; i++) keslin_close(handles[i]);
  free(req);
  free(rsp);
  return result;
}

int hwaes_start_service(struct kipc_hset *hset) {
  return kipc_add_service(hset, &hwaes_port, 1, 0, &hwaes_ops);
}
