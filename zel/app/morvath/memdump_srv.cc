// "com.ostrell.zel.memdump".

#define KLOG_TAG "morvath-memdump-srv"

#include "memdump_srv.h"

#include "auth_srv.h"
#include "client.h"
#include "keslin/syscalls.h"
#include "kipc/log.h"
#include "mbox.h"
#include "morvath_config.h"
#include "page_map.h"

namespace {

constexpr uint32_t kPage = MORVATH_PAGE_SIZE;

const uuid_t kClient = MORVATH_MEMDUMP_CLIENT_UUID;
morvath_port port;

// The key in bytes 0-47 of the page becomes the 512-byte ciphertext there.
int wrap_key(handle_t mem) {
  void *page;
  if (!morvath_map_page(mem, &page)) return ERR_BAD_STATE;

  int rc = dolvane_shm_map(dolvane_conn, mem, kPage, DOLVANE_SHM_RW);
  // Failed crypto calls re-open the session, so that the next command starts on a new channel.
  // This command still returns its error.
  if (rc < 0) {
    morvath_auth_open_session();
  } else {
    // A result that is not negative is the slot number of the shared page.
    uint32_t slot = (uint32_t)rc;
    // Input and output both start at offset 0 of the same slot, so the 48 key bytes are
    // overwritten by the 512 bytes of ciphertext.
    rc = dolvane_rsaes_oaep_4096_encrypt_shm(dolvane_conn, morvath_memdump_modulus,
                                             {slot, 0, MEMDUMP_KEY_SIZE},
                                             {slot, 0, MEMDUMP_MODULUS_SIZE});
    if (rc < 0) {
      KLOG("dolvane_rsaes_oaep_4096_encrypt_shm() fail! (%d)\n", rc);
      morvath_auth_open_session();
    } else if (rc != (int)MEMDUMP_MODULUS_SIZE) {
      // Success is reported as a length, so anything but 512 becomes an error and 512 itself
      // becomes 0.
      KLOG("Unexpected ciphertext length: %d\n", rc);
      rc = ERR_BAD_LEN;
    } else {
      rc = 0;
    }
    // After a re-open the slot is gone with the old channel, and the
    // release's error is the answer.
    int un = dolvane_shm_unmap(dolvane_conn, slot);
    // This also applies after a good encryption: a failed release then turns the whole command
    // into an error.
    if (un < 0) {
      morvath_auth_open_session();
      rc = un;
    }
  }

  // Every path after a successful page mapping comes through here. The handle itself is left for
  // mbox_srv_handle to close.
  morvath_unmap_page(KLOG_TAG, page);
  return rc;
}

int memdump_dispatch(uint32_t lead_word, const mbox_req *req, mbox_rsp *rsp, handle_t *mem) {
  (void)lead_word;
  (void)rsp;
  // The only command served takes no arguments. Its data travels entirely in the attached page.
  if (req->cmd != ZEL_MB_CMD_MEMDUMP_WRAP_KEY) return ERR_INVALID_ARGS;
  return wrap_key(*mem);
}

}  // namespace

int morvath_memdump_srv_init(struct kipc_hset *hset) {
  int rc = morvath_port_add(hset, &port, "com.ostrell.zel.memdump", &kClient, KLOG_TAG,
                            "memdump", memdump_dispatch);
  if (rc < 0) {
    KLOG("Failed (%d) to add memdump service\n", rc);
    return rc;
  }
  KLOG("service is online\n");
  return 0;
}
