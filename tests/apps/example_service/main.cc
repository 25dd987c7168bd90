// example_service: a small app on the service framework, for the tests and
// `make run`: an echo command and a command refused to the normal world, on
// a port with an allow-list and a port for secure apps only.

#define KLOG_TAG "example-srv"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_service.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"

namespace {

const uuid_t kNormalWorld = {};
const uuid_t kClient = EXAMPLE_CLIENT_UUID;
const uuid_t *const kAllowed[] = {&kNormalWorld, &kClient};

// The count 2 must match the number of entries in kAllowed.
const kipc_port_acl kListedAcl = {IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT, 2,
                                  kAllowed, nullptr};
// With no entries and no list, the flags alone decide who may connect here.
const kipc_port_acl kSecureAcl = {IPC_PORT_ALLOW_SECURE_CONNECT, 0, nullptr, nullptr};

// The peer's identity is the channel context.
int on_connect(const kipc_port *, handle_t, const uuid_t *peer, void **ctx_p) {
  // The channel owns this copy: on_message receives it as ctx and on_cleanup frees it. *ctx_p is
  // set only once the copy is filled.
  uuid_t *copy = static_cast<uuid_t *>(malloc(sizeof(*copy)));
  if (!copy) return ERR_NO_MEMORY;
  *copy = *peer;
  *ctx_p = copy;
  return 0;
}

// Builds the 8-byte header, so command 1 goes back as 0x80000001; a negative status keeps its bits
// through the cast. A reply without payload passes nullptr and 0.
int reply(handle_t chan, uint32_t cmd, int32_t status, const void *payload, uint32_t len) {
  uint32_t hdr[2] = {cmd | EXAMPLE_RSP_BIT, static_cast<uint32_t>(status)};
  return kipc_send2(chan, hdr, sizeof(hdr), payload, len);
}

int on_message(const kipc_port *, handle_t chan, void *ctx) {
  const uuid_t *peer = static_cast<const uuid_t *>(ctx);
  uint8_t msg[EXAMPLE_MSG_MAX];
  int len = kipc_recv1(chan, sizeof(uint32_t), msg, sizeof(msg));
  // Without a valid length there is no command to echo, so the reply carries 0 in its place, sent
  // as 0x80000000.
  if (len == ERR_BAD_LEN) return reply(chan, 0, ERR_BAD_LEN, nullptr, 0);
  if (len < 0) return len;

  uint32_t cmd;
  memcpy(&cmd, msg, sizeof(cmd));
  const uint8_t *payload = msg + sizeof(cmd);
  uint32_t payload_len = static_cast<uint32_t>(len) - sizeof(cmd);
  // A request header takes 4 bytes and a reply header 8, so a full 256-byte request holds 252
  // payload bytes, of which only 248 would fit in the answer.
  if (payload_len > EXAMPLE_MSG_MAX - EXAMPLE_HDR_LEN) {
    return reply(chan, cmd, ERR_BAD_LEN, nullptr, 0);
  }

  switch (cmd) {
    case EXAMPLE_CMD_ECHO:
      return reply(chan, cmd, NO_ERROR, payload, payload_len);
    case EXAMPLE_CMD_PEER:
      if (memcmp(peer, &kNormalWorld, sizeof(*peer)) == 0) {
        KLOG("peer query refused to the normal world\n");
        return reply(chan, cmd, ERR_ACCESS_DENIED, nullptr, 0);
      }
      return reply(chan, cmd, NO_ERROR, peer, sizeof(*peer));
    default:
      return reply(chan, cmd, ERR_CMD_UNKNOWN, nullptr, 0);
  }
}

void on_cleanup(void *ctx) { free(ctx); }

const kipc_srv_ops kOps = {on_connect, on_message, nullptr, on_cleanup, nullptr};

}  // namespace

int main(int argc, char **argv) {
  static char secure_name[128];
  const char *name = argc > 1 ? argv[1] : EXAMPLE_DEFAULT_PORT;
  snprintf(secure_name, sizeof(secure_name), "%s%s", name, EXAMPLE_SECURE_SUFFIX);
  static kipc_port ports[2] = {
      {nullptr, EXAMPLE_MSG_MAX, 2, &kListedAcl, nullptr},
      {nullptr, EXAMPLE_MSG_MAX, 2, &kSecureAcl, nullptr},
  };
  // The names depend on the arguments, so they are filled in here, before the ports are handed to
  // kipc_add_service.
  ports[0].name = name;
  ports[1].name = secure_name;

  kipc_hset *hset = kipc_hset_init();
  if (IS_ERR(hset)) {
    KLOG("failed (%ld) to create handle set\n", PTR_ERR(hset));
    return static_cast<int>(PTR_ERR(hset));
  }
  // Both ports go in with one call, so they share the limit of four channels.
  int rc = kipc_add_service(hset, ports, 2, EXAMPLE_MAX_CHANNELS, &kOps);
  if (rc != 0) {
    KLOG("failed (%d) to add service\n", rc);
    return rc;
  }
  KLOG("service is online on %s\n", name);
  return kipc_run_event_loop(hset);
}
