// The app's discrete-chip client record.

#include "qiv/qiv_clients.h"

#include <new>

namespace {
qiv_clients* g_qiv_clients = nullptr;
}

qiv_clients* qiv_get_clients() {
  if (g_qiv_clients) return g_qiv_clients;
  qiv_clients* c = new (std::nothrow) qiv_clients();
  if (!c) return nullptr;
  // One attempt: after a failed open every call ends with "Proxy not open"
  // until the app restarts.
  c->proxy.OpenChannel();
  g_qiv_clients = c;
  return c;
}
