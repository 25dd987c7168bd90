#pragma once

// The kidl call framing and its one generic server.
//
// Request: {u32 cmd = 2 x method index, u32 reserved (not read), request
// struct}; a method without inputs takes a 1-byte empty struct. Reply:
// {cmd | 1, 0, i32 rc} and, when rc is 0 and the method has outputs, the
// response struct. Each interface describes its methods in a table (request
// and response sizes and a thunk that calls the method on the interface);
// the server does all of the framing from that table.
//
// A service object is static, built on first use and never destroyed; it
// carries its port record, whose private pointer points back to it, and
// hands the interface part of itself to every channel.

#include <stdint.h>

#include "kipc/kipc_srv.h"

namespace kidl {

struct kidl_req_hdr {
  uint32_t cmd;
  uint32_t reserved;
};
struct kidl_rsp_hdr {
  uint32_t cmd;
  uint32_t reserved;
  int32_t rc;
};
static_assert(sizeof(kidl_req_hdr) == 8 && sizeof(kidl_rsp_hdr) == 12, "kidl headers");

// Largest request and response struct of any interface served here.
constexpr uint32_t kMaxStruct = 64;

struct Method {
  const char *name;
  uint32_t req_size;  // 1 for a method without inputs
  uint32_t rsp_size;  // 0 for a method without outputs
  // Calls the method on the interface part with the request struct and a
  // zeroed response struct.
  int (*invoke)(void *iface, const void *req, void *rsp);
};

struct InterfaceTable {
  const char *name;
  const Method *methods;  // in method-id order
  uint32_t count;
};

// Base of every interface class: the part of a service object that a
// channel holds. Interfaces add their methods in method-id order.
class Interface {
 public:
  virtual void reserved();
  virtual ~Interface();
  // Called when a channel holding this interface goes away.
  virtual void channel_cleanup();
};

// Base of every service class, with its virtual operations in slot order.
class ServiceObject {
 public:
  ServiceObject(const char *port_name, uint32_t msg_max_size, const InterfaceTable *table);
  virtual int option(uint32_t flag);
  virtual void on_message_hook();
  // Gives the interface pointer for a new channel; the peer is not looked at.
  virtual int get_instance(const uuid_t *peer, void **iface);
  virtual void reserved();
  virtual ~ServiceObject();

  const kipc_port *port() const { return &port_; }
  uint32_t max_chan_cnt() const { return max_chan_cnt_; }
  const InterfaceTable *table() const { return table_; }

 protected:
  // The interface part of the implementation class.
  virtual Interface *interface_part() = 0;

 private:
  kipc_port_acl acl_;
  kipc_port port_;
  uint32_t max_chan_cnt_ = 1;
  const InterfaceTable *table_;
};

// The operations every kidl port registers.
extern const kipc_srv_ops kidl_srv_ops;

// Registers the object's port: one port, the object's channel limit.
int add_service(kipc_hset *hset, ServiceObject *obj);

// Thunks for the three method shapes; `iface` is the Interface a channel
// holds.
template <class I>
I *as(void *iface) {
  return static_cast<I *>(static_cast<Interface *>(iface));
}
template <class I, int (I::*M)()>
int call(void *iface, const void *, void *) {
  return (as<I>(iface)->*M)();
}
template <class I, class Out, int (I::*M)(Out *)>
int call_out(void *iface, const void *, void *rsp) {
  return (as<I>(iface)->*M)(static_cast<Out *>(rsp));
}
template <class I, class In, int (I::*M)(const In *)>
int call_in(void *iface, const void *req, void *) {
  return (as<I>(iface)->*M)(static_cast<const In *>(req));
}

// The 1-byte record of a method without inputs.
struct Empty {
  uint8_t unused;
};

}  // namespace kidl
