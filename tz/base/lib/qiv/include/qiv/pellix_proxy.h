#pragma once

// The transport to the discrete chip: one channel to the relay port
// "com.ostrell.zel.qiv" and one call at a time on it.

#include <cstdint>
#include <vector>

#include "kipc/ipc_types.h"

namespace quilpack {
class MessageLite;
}

// Status of a chip call (CallChipApp and every stub method). Any other value
// is the chip app's own status, passed through unchanged.
enum : uint32_t {
  CHIP_APP_SUCCESS = 0,
  CHIP_APP_TOO_LARGE = 3,
  CHIP_APP_TRANSPORT_ERROR = 4,
  CHIP_APP_MESSAGE_ERROR = 5,
};

inline constexpr char kQivProxyPort[] = "com.ostrell.zel.qiv";

class PellixProxy {
 public:
  PellixProxy() = default;
  virtual ~PellixProxy();
  PellixProxy(const PellixProxy&) = delete;
  PellixProxy& operator=(const PellixProxy&) = delete;

  // Connects (waiting for the port) unless connected; a failure is logged and
  // leaves the proxy closed.
  virtual void OpenChannel();
  virtual void CloseChannel();
  virtual bool IsChannelOpen() const;
  // One call of app app_id with params (the method number). With a response
  // vector, its size on entry is the reply capacity, and on success it holds
  // exactly the reply body. A call that sent its request and read no
  // well-formed reply leaves the reply on its way; the proxy then starts a
  // new channel, so that the next call cannot read it as its own.
  virtual uint32_t CallChipApp(uint32_t app_id, uint16_t params,
                               const std::vector<uint8_t>& request,
                               std::vector<uint8_t>* response);
  // Part of the transport's interface; nothing needs them and both hold.
  virtual bool IsHealthy() const;
  virtual bool Flush();

 private:
  handle_t handle_ = INVALID_IPC_HANDLE;
};

// The body of every generated stub method: serialises the request (at most
// request_limit bytes), calls method `method` of app app_id through the proxy
// with a reply buffer of reply_size bytes when a reply object is given, and
// parses the reply body into it. The serialised request is wiped before it is
// freed. Returns a chip call status.
uint32_t qiv_stub_call(PellixProxy& proxy, uint32_t app_id, uint16_t method,
                       uint64_t request_limit, uint32_t reply_size,
                       const quilpack::MessageLite& request,
                       quilpack::MessageLite* reply);

// Zeroes n bytes; the stores are kept even when nothing reads them later.
void qiv_wipe(void* p, size_t n);
