// The one body of every generated app client stub method.

#include <vector>

#include "qiv/pellix_proxy.h"
#include "quilpack/message_lite.h"

// Serializes a request, sends it through the proxy and parses the answer into reply, turning each
// failure into a status. Both buffers are local, and every path past the size check ends at the
// wipe, so a new early return after req is filled would skip it. A null reply means the caller
// wants only the status.
uint32_t qiv_stub_call(PellixProxy& proxy, uint32_t app_id, uint16_t method,
                       uint64_t request_limit, uint32_t reply_size,
                       const quilpack::MessageLite& request,
                       quilpack::MessageLite* reply) {
  uint64_t size = request.ComputeSize();
  if (size > request_limit) return CHIP_APP_TOO_LARGE;

  std::vector<uint8_t> req(size, 0);
  uint32_t status;
  if (!quilpack::SerializeMessage(request, req.data(), (int32_t)size)) {
    status = CHIP_APP_MESSAGE_ERROR;
  } else if (reply == nullptr) {
    status = proxy.CallChipApp(app_id, method, req, nullptr);
  } else {
    std::vector<uint8_t> rsp(reply_size, 0);
    status = proxy.CallChipApp(app_id, method, req, &rsp);
    if (status == CHIP_APP_SUCCESS) {
      // Reached only on success, so a failed call leaves the caller's reply untouched.
      reply->Clear();
      quilpack::CheckSpanSize(rsp.size(), "string length exceeds max size");
      if (!quilpack::ParseMessage(rsp.data(), (int32_t)rsp.size(), reply,
                                  quilpack::kParsePartial))
        status = CHIP_APP_MESSAGE_ERROR;
    }
  }
  // The request may carry a key; the runtime leaves its bytes behind.
  qiv_wipe(req.data(), req.size());
  return status;
}
