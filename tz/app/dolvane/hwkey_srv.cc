// The hwkey service: port, dispatcher, per-channel state, and the opaque
// key handles (token issue, lookup, release with the issuing channel).

#define KLOG_TAG "hwkey_srv"
#define KASSERT_SRC "hwkey_srv"

#include <stdlib.h>
#include <string.h>

#include "clients/rng.h"
#include "dolvane_util.h"
#include "hwkey.h"
#include "hwkey_derive.h"
#include "hwkey_keys.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "main_cpu_deploy.h"
#include "services.h"

// Both stay empty until hwkey_install_keys sets them; until then a key-slot request is answered
// with NOT_FOUND, because the lookup is skipped while this pointer is null.
const struct hwkey_keyslot *key_slots = nullptr;
uint32_t key_slot_cnt = 0;

namespace {

// Allocated in hwkey_on_connect and freed in hwkey_on_channel_cleanup. Opaque nodes refer to it by
// address, so it must outlive the nodes it owns.
struct hwkey_chan_ctx {
  handle_t chan;
  uuid_t uuid;
};

// One node stands for one opaque slot in use: handle_get_key_slot adds a node only when find_node
// has none for that slot. The slot pointer is borrowed from the key table. A zero first token byte
// means that no token has been drawn yet.
struct opaque_handle_node {
  const struct hwkey_keyslot *slot;
  struct hwkey_chan_ctx *owner;
  uint8_t token[HWKEY_OPAQUE_HANDLE_SIZE];
  opaque_handle_node *prev, *next;
};

// The list's head; an empty list points at itself.
opaque_handle_node opaque_handles = {nullptr, nullptr, {}, &opaque_handles, &opaque_handles};

// Requests are received into req_buf (one byte more, for the key id's NUL)
// and replies sent from it; every handler writes its key into key_buf.
uint8_t req_buf[HWKEY_MAX_MSG_SIZE + 1];
// Shared by the handlers of all channels, like req_buf, so a handler has to send its reply and
// wipe its data before the next request is received.
uint8_t key_buf[HWKEY_MAX_MSG_SIZE];

opaque_handle_node *find_node(const struct hwkey_keyslot *slot) {
  for (opaque_handle_node *n = opaque_handles.next; n != &opaque_handles; n = n->next)
    if (n->slot == slot) return n;
  return nullptr;
}

// The circular list gives each node two non-null neighbours, so no end cases are needed. A caller
// walking the list must read next before this call.
void unlink_free(opaque_handle_node *n) {
  dolvane_wipe(n->token, sizeof(n->token));
  n->prev->next = n->next;
  n->next->prev = n->prev;
  free(n);
}

bool uuid_equal(const uuid_t *a, const uuid_t *b) { return memcmp(a, b, sizeof(uuid_t)) == 0; }

// Sends the header and `len` bytes of key_buf. A failed command carries no
// key material: its bytes after the header are zero (the length is kept).
int send_reply(handle_t chan, size_t hdr_len, size_t len) {
  // The status is taken from the reply header in req_buf, so a handler must store it before
  // calling and may wipe req_buf only afterwards.
  const struct hwkey_msg_hdr *hdr = (const struct hwkey_msg_hdr *)req_buf;
  if (hdr->status != HWKEY_STATUS_OK) memset(key_buf, 0, len);
  int rc = kipc_send2(chan, req_buf, (uint32_t)hdr_len, key_buf, (uint32_t)len);
  // Wiped whole, whether or not the send worked, since a handler may have written more than the
  // len bytes sent.
  dolvane_wipe(key_buf, sizeof(key_buf));
  return rc;
}

int handle_get_key_slot(struct hwkey_chan_ctx *ctx, size_t req_len) {
  struct hwkey_msg_hdr *hdr = (struct hwkey_msg_hdr *)req_buf;
  // Ends the key id for strcmp when the client sent no NUL. It also completes a token sent without
  // one: 20 header bytes plus 31 token bytes put this zero at index 51, the token's last byte.
  req_buf[req_len] = 0;
  const char *id = (const char *)(req_buf + sizeof(*hdr));
  size_t klen = 0;
  uint32_t status = HWKEY_STATUS_NOT_FOUND;

  const struct hwkey_keyslot *slot = nullptr;
  if (key_slots) {
    for (uint32_t i = 0; i < key_slot_cnt && !slot; i++) {
      const struct hwkey_keyslot *s = &key_slots[i];
      // The slot must belong to the caller as well as match by name, so asking for another owner's
      // slot looks the same as asking for an unknown id.
      if (s->handler && strcmp(s->key_id, id) == 0 && uuid_equal(s->uuid, &ctx->uuid)) slot = s;
    }
    if (slot) {
      bool have_node = true;
      // get_key_handle asserts that the slot has a node, so the node is linked in before the
      // handler runs. The handler may free it again on failure; the node must not be used here
      // after the call.
      if (slot->handler == get_key_handle && !find_node(slot)) {
        opaque_handle_node *n = (opaque_handle_node *)calloc(1, sizeof(*n));
        if (!n) {
          KLOG("Could not allocate new opaque_handle_node\n");
          have_node = false;
        } else {
          n->slot = slot;
          n->owner = ctx;
          n->prev = opaque_handles.prev;
          n->next = &opaque_handles;
          opaque_handles.prev->next = n;
          opaque_handles.prev = n;
        }
      }
      // Without its node the token could not be kept: the handler is not
      // called.
      status = have_node ? slot->handler(slot, key_buf, sizeof(key_buf), &klen)
                         : (uint32_t)HWKEY_STATUS_FAILURE;
    } else {
      // An id that names none of the caller's slots is tried as a token. klen stays 0 if that
      // fails too, and the reply is then the bare header.
      status = get_opaque_key(&ctx->uuid, (const uint8_t *)id, key_buf, sizeof(key_buf), &klen);
    }
  }
  hdr->cmd |= 1u;
  hdr->status = status;
  int rc = send_reply(ctx->chan, sizeof(*hdr), klen);
  dolvane_wipe(req_buf, req_len + 1);
  return rc;
}

int handle_derive(struct hwkey_chan_ctx *ctx, size_t req_len) {
  struct hwkey_msg_hdr *hdr = (struct hwkey_msg_hdr *)req_buf;
  const uint8_t *context = req_buf + sizeof(*hdr);
  // Cannot wrap: hwkey_on_message has already refused requests shorter than the header.
  size_t context_len = req_len - sizeof(*hdr);
  uint32_t status;

  // Written back into the request header, which becomes the reply, so the client sees which
  // version was used: 0 comes back as 1.
  if (hdr->kdf_version == HWKEY_KDF_VERSION_BEST) hdr->kdf_version = HWKEY_KDF_VERSION_1;
  if (context_len == 0) {
    status = HWKEY_STATUS_INVALID;
  } else if (hdr->kdf_version != HWKEY_KDF_VERSION_1) {
    KLOG("%u is unsupported KDF function\n", hdr->kdf_version);
    status = HWKEY_STATUS_UNSUPPORTED;
  } else {
    // The key is as long as the context: 11 bytes of context give 11 key bytes and a 31-byte
    // reply. It fits key_buf because the context came from a message no larger than that buffer.
    status = derive_key_v1(&ctx->uuid, context, context_len, key_buf, context_len);
  }
  hdr->cmd |= 1u;
  hdr->status = status;
  int rc = send_reply(ctx->chan, sizeof(*hdr), context_len);
  dolvane_wipe(req_buf, req_len);
  return rc;
}

// The versioned derivation stops at its first failing step.
uint32_t derive_versioned(struct hwkey_chan_ctx *ctx, struct hwkey_versioned_msg *m,
                          const uint8_t *context, size_t context_len) {
  // Refuses lengths above key_buf less the header, so that header and key together fit in one
  // message. This comes first because the later steps write key_length bytes to key_buf.
  if (m->key_length >= sizeof(key_buf) - sizeof(*m) + 1) {
    KLOG("Key length (%zu) exceeds buffer length\n", (size_t)m->key_length);
    return HWKEY_STATUS_BAD_LENGTH;
  }
  // Resolved in place, so the reply shows the version used: with a committed counter of 6 and a
  // running one of 7, source 0 puts 6 here and source 1 puts 7. It must precede the test for
  // version 0 below, as a counter may itself be 0.
  if (m->rollback_versions[0] == HWKEY_ROLLBACK_VERSION_CURRENT) {
    int v = get_current_rollback_version(m->hdr.rollback_version_source);
    if (v < 0) return HWKEY_STATUS_FAILURE;
    m->rollback_versions[0] = v;
  }
  // Only entry 0 takes part in the derivation; a non-zero value in a later entry is refused rather
  // than ignored.
  for (int i = 1; i < HWKEY_ROLLBACK_VERSION_INDEX_COUNT; i++) {
    if (m->rollback_versions[i] != 0) {
      KLOG("Unsupported rollback version set: %d\n", i);
      return HWKEY_STATUS_INVALID;
    }
  }
  if (m->hdr.kdf_version == HWKEY_KDF_VERSION_BEST) m->hdr.kdf_version = HWKEY_KDF_VERSION_1;
  const bool shared = m->key_flags & HWKEY_SHARED_KEY;
  // Version 0 with the shared flag does not come here; it goes on to the versioned derivation.
  if (m->rollback_versions[0] == 0 && !shared) {
    // Unversioned and device-unique: a version-1 derivation.
    if (m->key_length == 0) return HWKEY_STATUS_OK;
    if (m->hdr.kdf_version != HWKEY_KDF_VERSION_1) {
      KLOG("%u is unsupported KDF function\n", m->hdr.kdf_version);
      return HWKEY_STATUS_UNSUPPORTED;
    }
    // Gives the same key bytes as handle_derive, but the length comes from key_length: 11 bytes of
    // context with key_length 24 give an 84-byte reply.
    return derive_key_v1(&ctx->uuid, context, context_len, key_buf, m->key_length);
  }
  if (m->hdr.kdf_version != HWKEY_KDF_VERSION_1) {
    KLOG("%u is unsupported KDF function\n", m->hdr.kdf_version);
    return HWKEY_STATUS_UNSUPPORTED;
  }
  // The upper range of the version is not checked in this function; a version of 256 gets its
  // INVALID status from this call.
  return derive_key_versioned_v1(&ctx->uuid, shared, m->hdr.rollback_version_source,
                                 m->rollback_versions, context, context_len, key_buf,
                                 m->key_length);
}

int handle_derive_versioned(struct hwkey_chan_ctx *ctx, size_t req_len) {
  struct hwkey_versioned_msg *m = (struct hwkey_versioned_msg *)req_buf;
  uint32_t status = derive_versioned(ctx, m, req_buf + sizeof(*m), req_len - sizeof(*m));
  // Unlike handle_derive, a failure here sends the header alone. This also bounds send_reply,
  // which would otherwise clear and send a refused, oversized key_length from key_buf.
  if (status != HWKEY_STATUS_OK) m->key_length = 0;
  m->hdr.cmd |= 1u;
  m->hdr.status = status;
  int rc = send_reply(ctx->chan, sizeof(*m), m->key_length);
  dolvane_wipe(req_buf, req_len);
  return rc;
}

int hwkey_on_connect(const struct kipc_port *port, handle_t chan, const uuid_t *peer,
                     void **ctx_p) {
  (void)port;
  struct hwkey_chan_ctx *ctx = (struct hwkey_chan_ctx *)calloc(1, sizeof(*ctx));
  if (!ctx) return ERR_NO_MEMORY;
  ctx->chan = chan;
  // The identity is fixed at connect. Slot ownership, token redemption and derivation all use this
  // copy, not something the request claims.
  ctx->uuid = *peer;
  *ctx_p = ctx;
  return 0;
}

int hwkey_on_message(const struct kipc_port *port, handle_t chan, void *ctx_v) {
  (void)port;
  struct hwkey_chan_ctx *ctx = (struct hwkey_chan_ctx *)ctx_v;
  // At least 12 bytes are required, enough for the command, the op id and the status. The upper
  // limit is one less than the size of req_buf, which leaves room for the NUL that
  // handle_get_key_slot adds.
  int rc = kipc_recv1(chan, 12, req_buf, HWKEY_MAX_MSG_SIZE);
  if (rc < 0) {
    KLOG("failed (%d) to recv msg from chan %d\n", rc, (int)chan);
    return rc;
  }
  const size_t len = (size_t)rc;
  struct hwkey_msg_hdr *hdr = (struct hwkey_msg_hdr *)req_buf;
  size_t need = 0;
  switch (hdr->cmd) {
    case HWKEY_CMD_GET_KEY_SLOT:
    case HWKEY_CMD_DERIVE: need = sizeof(struct hwkey_msg_hdr); break;
    case HWKEY_CMD_DERIVE_VERSIONED: need = sizeof(struct hwkey_versioned_msg); break;
    default: {
      KLOG("Unsupported request: %d\n", (int)hdr->cmd);
      hdr->cmd |= 1u;
      hdr->status = HWKEY_STATUS_UNSUPPORTED;
      // Only the first 12 bytes are answered, because an unknown command may have come with no
      // more than that.
      rc = kipc_send1(chan, req_buf, 12);
      dolvane_wipe(req_buf, len);
      return rc;
    }
  }
  // The handlers subtract the header size from the length, so a short request must stop here. A
  // 19-byte derive or a 59-byte versioned request gets no reply, and the error closes the channel.
  if (len < need) {
    KLOG("Received too little data (%zu) from chan %d\n", len, (int)chan);
    dolvane_wipe(req_buf, len);
    return ERR_BAD_LEN;
  }
  switch (hdr->cmd) {
    case HWKEY_CMD_GET_KEY_SLOT: rc = handle_get_key_slot(ctx, len); break;
    case HWKEY_CMD_DERIVE: rc = handle_derive(ctx, len); break;
    // Only the versioned command is left, as the first switch has returned for unknown ones.
    default: rc = handle_derive_versioned(ctx, len); break;
  }
  return rc;
}

void hwkey_on_channel_cleanup(void *ctx_v) {
  struct hwkey_chan_ctx *ctx = (struct hwkey_chan_ctx *)ctx_v;
  // The nodes go before the context. A node left behind would keep its slot at ALREADY_ISSUED and
  // hold a dangling owner pointer.
  for (opaque_handle_node *n = opaque_handles.next; n != &opaque_handles;) {
    opaque_handle_node *next = n->next;
    if (n->owner == ctx) unlink_free(n);
    n = next;
  }
  free(ctx);
}

}  // namespace

// Issues the slot's token once per node. While the issuing channel lives, further requests get
// ALREADY_ISSUED without the token, even from the same owner on a second channel.
uint32_t get_key_handle(const struct hwkey_keyslot *slot, uint8_t *kbuf, size_t kbuf_len,
                        size_t *klen) {
  KASSERT(kbuf);
  KASSERT(klen);
  KASSERT(slot->priv);
  KASSERT(kbuf_len >= HWKEY_OPAQUE_HANDLE_SIZE);
  opaque_handle_node *n = find_node(slot);
  KASSERT(n);
  if (n->token[0]) {
    KASSERT(strnlen((const char *)n->token, sizeof(n->token)) == HWKEY_OPAQUE_HANDLE_SIZE - 1);
    return HWKEY_STATUS_ALREADY_ISSUED;
  }
  // 31 non-zero bytes, drawn 34 at a time; a draw with too few starts over.
  uint8_t draw[34];
  size_t have = 0;
  while (have < HWKEY_OPAQUE_HANDLE_SIZE - 1) {
    int rc = keslin_rng_secure_rand(draw, sizeof(draw));
    if (rc != 0) {
      dolvane_wipe(draw, sizeof(draw));
      // Removing the node lets the next request start afresh, and keeps get_opaque_key from
      // meeting a node without a token, which it asserts against.
      unlink_free(n);
      return (uint32_t)rc;
    }
    // A repeated draw fills the token from its start, so bytes of two draws are never mixed. Up to
    // three zeros in 34 bytes are tolerated; with four, only 30 bytes remain and the loop draws
    // again.
    have = 0;
    for (size_t i = 0; i < sizeof(draw) && have < HWKEY_OPAQUE_HANDLE_SIZE - 1; i++)
      if (draw[i]) n->token[have++] = draw[i];
    if (have < HWKEY_OPAQUE_HANDLE_SIZE - 1) dolvane_wipe(n->token, sizeof(n->token));
  }
  dolvane_wipe(draw, sizeof(draw));
  n->token[HWKEY_OPAQUE_HANDLE_SIZE - 1] = 0;
  memcpy(kbuf, n->token, HWKEY_OPAQUE_HANDLE_SIZE);
  *klen = HWKEY_OPAQUE_HANDLE_SIZE;
  return HWKEY_STATUS_OK;
}

// Finds the live token and lets the retriever of its slot write the real key. Nodes whose reader
// list lacks the caller are passed over, so a token's own owner gets NOT_FOUND unless it is also a
// reader.
uint32_t get_opaque_key(const uuid_t *redeemer, const uint8_t *token, uint8_t *kbuf,
                        size_t kbuf_len, size_t *klen) {
  for (opaque_handle_node *n = opaque_handles.next; n != &opaque_handles; n = n->next) {
    // Holds between requests because get_key_handle, called right after a node is linked, either
    // fills the token or frees the node.
    KASSERT(n->token[0]);
    KASSERT(n->slot);
    const struct hwkey_opaque_handle *h = (const struct hwkey_opaque_handle *)n->slot->priv;
    KASSERT(h);
    bool reader = false;
    for (size_t i = 0; i < h->reader_count; i++)
      if (uuid_equal(h->reader_uuids[i], redeemer)) reader = true;
    if (!reader) continue;
    if (dolvane_ct_equal(n->token, token, HWKEY_OPAQUE_HANDLE_SIZE))
      return h->retriever(h, kbuf, kbuf_len, klen, n->slot);
  }
  return HWKEY_STATUS_NOT_FOUND;
}

// Must run once only: a second call fails the assertions.
void hwkey_install_keys(void) {
  KASSERT(key_slots == NULL);
  KASSERT(key_slot_cnt == 0);
  key_slots = hwkey_key_slot_table;
  key_slot_cnt = HWKEY_KEY_SLOT_COUNT;
}

namespace {

const uuid_t kClients[] = {
    MAIN_UUID_KEYSTORE,         MAIN_UUID_SLOT23_OWNER,     MAIN_UUID_APPLOADER,
    MAIN_UUID_SLOT78_OWNER,     MAIN_UUID_HWKEY_DIAG,       MAIN_UUID_TESSAROC,
    MAIN_UUID_HWKEY_CLIENT(1),  MAIN_UUID_HWKEY_CLIENT(2),  MAIN_UUID_HWKEY_CLIENT(3),
    MAIN_UUID_HWKEY_CLIENT(4),  MAIN_UUID_HWKEY_CLIENT(5),  MAIN_UUID_HWKEY_CLIENT(6),
    MAIN_UUID_HWKEY_CLIENT(7),
};
// The access list takes pointers, so a new client needs an entry in both arrays, and the count of
// 13 must change in the assertion and in hwkey_acl.
const uuid_t *const kClientList[] = {
    &kClients[0], &kClients[1], &kClients[2],  &kClients[3],  &kClients[4],
    &kClients[5], &kClients[6], &kClients[7],  &kClients[8],  &kClients[9],
    &kClients[10], &kClients[11], &kClients[12],
};
static_assert(sizeof(kClientList) / sizeof(kClientList[0]) == 13, "hwkey admits 13 clients");

// Only secure connections are allowed, so the normal world is refused, as are secure apps outside
// the list.
const struct kipc_port_acl hwkey_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 13, kClientList, nullptr};
const struct kipc_port hwkey_port = {HWKEY_PORT, HWKEY_MAX_MSG_SIZE, 1, &hwkey_acl, nullptr};
const struct kipc_srv_ops hwkey_ops = {hwkey_on_connect, hwkey_on_message, nullptr,
                                       hwkey_on_channel_cleanup, nullptr};

}  // namespace

// Registers the port only. The key table is installed separately by hwkey_install_keys, while the
// derive commands do not use that table.
int hwkey_start_service(struct kipc_hset *hset) {
  return kipc_add_service(hset, &hwkey_port, 1, 0, &hwkey_ops);
}
