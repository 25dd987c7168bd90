// The transport to the discrete chip.

#define KLOG_TAG "PellixProxy"

#include "qiv/pellix_proxy.h"

#include <cstring>

#include "keslin/syscalls.h"
#include "kipc/log.h"
#include "qiv/client.h"

// Carries calls over one channel whose handle is the only state, INVALID_IPC_HANDLE meaning
// closed. OpenChannel must have succeeded before CallChipApp, which otherwise fails without
// sending. When a call's reconnect fails, the proxy stays closed until OpenChannel is called
// again.
PellixProxy::~PellixProxy() = default;

void PellixProxy::OpenChannel() {
  if (IsChannelOpen()) return;
  long rc = keslin_connect(kQivProxyPort, IPC_CONNECT_WAIT_FOR_PORT);
  if (rc < 0) {
    KLOG("Failed to open QIV Proxy: %d\n", (int)rc);
    return;
  }
  handle_ = (handle_t)rc;
}

void PellixProxy::CloseChannel() {
  if (IsChannelOpen()) keslin_close(handle_);
  handle_ = INVALID_IPC_HANDLE;
}

bool PellixProxy::IsChannelOpen() const { return handle_ != INVALID_IPC_HANDLE; }

uint32_t PellixProxy::CallChipApp(uint32_t app_id, uint16_t params,
                                  const std::vector<uint8_t>& request,
                                  std::vector<uint8_t>* response) {
  if (!IsChannelOpen()) {
    KLOG("Proxy not open\n");
    return CHIP_APP_TRANSPORT_ERROR;
  }
  if (request.size() > UINT32_MAX) {
    KLOG("Message too large\n");
    return CHIP_APP_TOO_LARGE;
  }

  uint32_t reply_len = 0;
  void* reply = nullptr;
  if (response) {
    // Clamped, not refused: this is only an upper limit for the reply.
    reply_len = response->size() > UINT32_MAX ? UINT32_MAX : (uint32_t)response->size();
    reply = response->data();
  }
  uint32_t call_status = 0;
  qiv_call_progress progress;
  // app_id is cut to its low 8 bits, so 0x1FF goes out as 0xFF.
  int rc = qiv_call_tracked(handle_, (uint8_t)app_id, params & 0xFFFF, request.data(),
                            (uint32_t)request.size(), reply, &reply_len, &call_status,
                            &progress);
  if (rc != 0) {
    KLOG("qiv_call failed: %d\n", rc);
    // The reply may still come, and nothing in a reply tells which call it
    // answers: only a new channel keeps it from the next call.
    if (progress == QIV_CALL_UNANSWERED) {
      // Closing comes first, because OpenChannel returns at once while a handle is held.
      CloseChannel();
      OpenChannel();
    }
    return CHIP_APP_TRANSPORT_ERROR;
  }
  if (response) response->resize(reply_len);
  return call_status;
}

bool PellixProxy::IsHealthy() const { return true; }

bool PellixProxy::Flush() { return true; }

void qiv_wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The empty assembly statement may read memory through p as far as the compiler knows, so the
  // memset cannot be dropped as a dead store.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
