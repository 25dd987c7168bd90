#pragma once

// What every morvath port shares: the mailbox command as it is delivered (a
// leading word naming the mailbox, then the command) and the 64-byte reply,
// the mapping of OS result codes to reply status, the port record, and the
// handling of one message (read, dispatch, close the memory handle, reply).

#include <stdint.h>

#include "kipc/kipc_srv.h"

#define MBOX_MAX_ARGS 13u
#define MBOX_RSP_BIT 0x80000000u

struct mbox_req {
  uint32_t cmd;
  uint32_t argc;
  uint32_t args[MBOX_MAX_ARGS];
};

struct mbox_rsp {
  uint32_t cmd;
  uint32_t status;
  uint32_t valc;
  uint32_t vals[MBOX_MAX_ARGS];
};

static_assert(sizeof(struct mbox_req) == 60, "mailbox command");
static_assert(sizeof(struct mbox_rsp) == 64, "mailbox reply");

// The delivered message: the leading word and the command; the last argument
// word may be missing (a 60-byte message).
#define MBOX_MSG_MIN 60u
#define MBOX_MSG_MAX 64u

// Mailbox reply status of an OS result code.
uint32_t mbox_status_from_err(int32_t err);

// Runs one command: fills rsp's value count and values and returns 0 or a
// negative OS result code. *mem_handle is the attached memory handle (-1 when
// none); a command that uses it maps and unmaps it, and may leave it open
// (the caller closes it before replying).
typedef int (*mbox_dispatch_fn)(uint32_t lead_word, const struct mbox_req *req,
                                struct mbox_rsp *rsp, handle_t *mem_handle);

// Where a failed message went wrong; each port logs its own line for it.
enum mbox_failure { MBOX_FAILED_READ = 1, MBOX_FAILED_SEND = 2 };

// Handles the waiting message on `chan`: returns 0 once replied, or the
// error of a failed read or send with *failure saying which (the service
// layer then closes the channel). A message of a wrong length gets no reply.
int mbox_srv_handle(handle_t chan, mbox_dispatch_fn dispatch, enum mbox_failure *failure);

// A morvath port: message size 64, queue 1, secure apps only, one identity.
#define MORVATH_PORT_MSG_SIZE 64u
#define MORVATH_PORT_QUEUE_LEN 1u
#define MORVATH_PORT_MAX_CHAN 1u

// One registered port and what its messages need: the log tag and service
// name of its failure lines, and its command dispatch.
struct morvath_port {
  const uuid_t *allow[1];
  struct kipc_port_acl acl;
  struct kipc_port port;
  struct kipc_srv_ops ops;
  const char *log_tag;
  const char *what;  // "Failed (%d) to read <what> request"
  mbox_dispatch_fn dispatch;
};

// Registers one port named `name` that admits only `client`; its messages
// are handled by mbox_srv_handle with `dispatch`.
int morvath_port_add(struct kipc_hset *hset, struct morvath_port *p, const char *name,
                     const uuid_t *client, const char *log_tag, const char *what,
                     mbox_dispatch_fn dispatch);
