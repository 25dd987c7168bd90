#pragma once

// The hwaes service: one AES-CBC or AES-GCM operation per request on the
// engine, items inline or in shared memory, plain keys or hwkey's opaque
// handles.

#include <stddef.h>
#include <stdint.h>

#include "hwkey.h"
#include "kipc/kipc_srv.h"

#define HWAES_PORT "com.ostrell.keslin.hwaes"
#define HWAES_MSG_MAX_SIZE 4096
#define HWAES_PAGE_SIZE 4096
#define HWAES_MAX_HANDLES 8

#define HWAES_CMD_CRYPT 2u

#define HWAES_STATUS_OK 0
#define HWAES_STATUS_FAILURE 1
#define HWAES_STATUS_INVALID 2
#define HWAES_STATUS_BAD_DESCRIPTOR 3
#define HWAES_STATUS_MAP_FAILED 4
#define HWAES_STATUS_UNSUPPORTED 5

#define HWAES_KEY_PLAIN 0u
#define HWAES_KEY_OPAQUE 1u
#define HWAES_MODE_CBC 1u
#define HWAES_MODE_GCM 4u

// Request layout.
#define HWAES_REQ_KEY 8  // the first of seven data descriptors
#define HWAES_REQ_KEY_TYPE 176
#define HWAES_REQ_PADDING 180
#define HWAES_REQ_MODE 184
#define HWAES_REQ_NUM_HANDLES 188
#define HWAES_REQ_ENCRYPT 192
#define HWAES_REQ_RESERVED2 196
#define HWAES_REQ_HDR_SIZE 200
#define HWAES_DATA_DESC_SIZE 24  // {u64 offset, u64 length, u32 shm index, u32 0}
#define HWAES_SHM_DESC_SIZE 16   // {u64 size, u32 write, u32 0}
#define HWAES_INLINE 0xffffffffu
#define HWAES_RSP_HDR_SIZE 8

#define HWAES_OPAQUE_HANDLE_MAX 128

struct hwaes_shm {
  uint8_t *addr;
  uint64_t size;
  uint32_t prot;  // KESLIN_MMAP_FLAG_PROT_*
};

// One resolved operation (absent items: null and 0).
struct hwaes_op {
  const uint8_t *key, *iv, *aad, *text_in, *tag_in;
  uint8_t *text_out, *tag_out;
  size_t key_len, iv_len, aad_len, text_in_len, tag_in_len, text_out_len, tag_out_len;
  uint32_t key_type, padding, mode;
  bool encrypt;
};

int hwaes_on_message(const struct kipc_port *port, handle_t chan, void *ctx);
// 0, ERR_INVALID_ARGS or ERR_IO; inline items move the cursor.
int hwaes_check_data_desc(const uint8_t *desc, uint32_t prot, const struct hwaes_shm *shms,
                          size_t shm_count, uint8_t *base, size_t limit, size_t *cursor,
                          uint8_t **ptr, size_t *len);
int hwaes_process_aes(const struct hwaes_op *op);
int hwaes_key_type_mapping(const struct hwaes_fuse_key_desc *desc, size_t key_len,
                           uint32_t *sss_key_type, uint32_t *key_size_code);
