// The generic kidl server: the framing of every interface, driven by the
// interface's method table.

#include "kidl.h"

#include <string.h>

#include "wipe.h"

#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/kipc.h"

namespace kidl {
namespace {

// Serves any interface through one set of port callbacks. Connecting stores the object's interface
// pointer as the channel context; each message is then checked against the method table, run
// through its thunk and answered, and cleanup tells the interface that the channel is gone. The
// service object is found through the port's private pointer, so both pointers must be set before
// a message is handled.
long read_at(handle_t chan, uint32_t id, uint32_t offset, void *buf, uint32_t len) {
  ipc_iovec_t iov = {buf, len};
  ipc_msg_t msg = {1, &iov, 0, nullptr};
  return keslin_read_msg(chan, id, offset, &msg);
}

// Sends {cmd | 1, 0, rc} and the response struct, if any, as one message.
int reply(handle_t chan, uint32_t cmd, int32_t rc, const void *rsp, uint32_t rsp_size) {
  const kidl_rsp_hdr hdr = {cmd | 1u, 0, rc};
  int sent = rsp_size ? kipc_send2(chan, &hdr, sizeof(hdr), rsp, rsp_size)
                      : kipc_send1(chan, &hdr, sizeof(hdr));
  if (sent < 0) return sent;
  // A partly sent reply counts as a failure: with a 4-byte response struct, anything under 16
  // bytes gives ERR_BAD_LEN.
  if ((uint32_t)sent < sizeof(hdr) + rsp_size) return ERR_BAD_LEN;
  return 0;
}

int dispatch(ServiceObject *obj, void *iface, handle_t chan, uint32_t id) {
  kidl_req_hdr hdr;
  long rc = read_at(chan, id, 0, &hdr, sizeof(hdr));
  // Without a full header there is no command to echo, so the message is retired and the error
  // returned with no reply.
  if (rc < 0 || rc < (long)sizeof(hdr)) {
    keslin_put_msg(chan, id);
    return rc < 0 ? (int)rc : ERR_BAD_LEN;
  }
  const InterfaceTable *t = obj->table();
  // Bit 0 marks replies, so odd commands are refused, and the index is checked before the table is
  // touched: with one method, cmd 2 gives index 1 and fails.
  if ((hdr.cmd & 1u) || hdr.cmd / 2 >= t->count) {
    keslin_put_msg(chan, id);
    return reply(chan, hdr.cmd, ERR_CMD_UNKNOWN, nullptr, 0);
  }
  const Method &m = t->methods[hdr.cmd / 2];
  // Thunks cast these buffers to the method's structs, hence the alignment for 64-bit fields.
  // Table sizes must not exceed kMaxStruct.
  alignas(8) uint8_t req[kMaxStruct];
  // Zeroed so that fields a method leaves unset do not send old stack contents to the client.
  alignas(8) uint8_t rsp[kMaxStruct] = {};
  // Results are collected here instead of returned early, so every path from this point reaches
  // the wipes.
  int ret;
  rc = read_at(chan, id, sizeof(hdr), req, m.req_size);
  if (rc < 0) {
    keslin_put_msg(chan, id);
    ret = (int)rc;
  } else if (rc < (long)m.req_size) {
    ret = reply(chan, hdr.cmd, ERR_BAD_LEN, nullptr, 0);
    keslin_put_msg(chan, id);
  } else {
    keslin_put_msg(chan, id);
    const int mrc = m.invoke(iface, req, rsp);
    // The method's own error travels only in the reply, without a response struct; ret reports
    // whether sending worked.
    ret = reply(chan, hdr.cmd, mrc, rsp, mrc == 0 ? m.rsp_size : 0);
  }
  // Requests may carry keys.
  sternwold_wipe(req, sizeof(req));
  sternwold_wipe(rsp, sizeof(rsp));
  return ret;
}

int kidl_on_connect(const kipc_port *port, handle_t, const uuid_t *peer, void **ctx_p) {
  ServiceObject *bn_impl = static_cast<ServiceObject *>(port->priv);
  KASSERT(bn_impl);
  void *impl = nullptr;
  int rc = bn_impl->get_instance(peer, &impl);
  if (rc == 0) *ctx_p = impl;
  return rc;
}

int kidl_on_message(const kipc_port *port, handle_t chan, void *ctx) {
  ServiceObject *bn_impl = static_cast<ServiceObject *>(port->priv);
  void *impl = ctx;
  KASSERT(bn_impl);
  KASSERT(impl);
  ipc_msg_info_t info;
  long rc = keslin_get_msg(chan, &info);
  if (rc != 0) return (int)rc;
  int ret = dispatch(bn_impl, impl, chan, info.id);
  bn_impl->on_message_hook();
  bn_impl->on_message_hook();
  return ret;
}

void kidl_on_channel_cleanup(void *ctx) {
  void *impl = ctx;
  KASSERT(impl);
  static_cast<Interface *>(impl)->channel_cleanup();
}

}  // namespace

const kipc_srv_ops kidl_srv_ops = {kidl_on_connect, kidl_on_message, nullptr,
                                   kidl_on_channel_cleanup, nullptr};

void Interface::reserved() {}
Interface::~Interface() = default;
void Interface::channel_cleanup() {}

// port_ keeps the addresses of acl_ and of the object itself, so the object must stay where it was
// built.
ServiceObject::ServiceObject(const char *port_name, uint32_t msg_max_size,
                             const InterfaceTable *table)
    : acl_{IPC_PORT_ALLOW_NS_CONNECT, 0, nullptr, nullptr},
      port_{port_name, msg_max_size, 1, &acl_, this},
      table_(table) {}

int ServiceObject::option(uint32_t flag) { return flag ? ERR_NOT_IMPLEMENTED : 0; }
void ServiceObject::on_message_hook() {}
int ServiceObject::get_instance(const uuid_t *, void **iface) {
  *iface = static_cast<void *>(interface_part());
  return 0;
}
void ServiceObject::reserved() {}
ServiceObject::~ServiceObject() = default;

int add_service(kipc_hset *hset, ServiceObject *obj) {
  return kipc_add_service(hset, obj->port(), 1, obj->max_chan_cnt(), &kidl_srv_ops);
}

}  // namespace kidl
