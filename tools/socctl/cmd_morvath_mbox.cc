// The one mailbox call of socctl's morvath commands (mbox, dice, memdump):
// a command to a morvath port as its client.

#include "morvath_mbox.h"

#include "keslin/syscalls.h"
#include "kipc/kipc.h"

// Sends one mailbox command to a port under the client identity the simulator gives for it, and
// fills rsp with the reply. w holds the command and then its arguments: the caller must pass at
// least one word and no more arguments than req.args has room for. Returns 0 when a reply came,
// even if rsp holds a failing status, 1 when a step on the way fails and 2 when there is no
// identity for the port.
int morvath_mbox_call(const socctl::Context& ctx, const std::string& port,
                      const std::vector<uint32_t>& w, uint8_t* page, mbox_rsp* rsp,
                      uint32_t lead, uint32_t timeout_ms) {
  auto sim = ctx.connect();
  std::string id = sim->request({{"op", "value"}, {"key", "morvath.client_uuid." + port}})
                       .value("value", "");
  socsim::Uuid uuid{};
  if (!socsim::parse_uuid(id, &uuid)) {
    fprintf(stderr, "socctl: no client identity for %s (morvath.client_uuid.%s)\n",
            port.c_str(), port.c_str());
    return 2;
  }
  auto client = sim->attach(socsim::Cpu::kZel, uuid, "", "socctl-mbox");
  client->use();
  // timeout_ms limits this wait and then, afresh, the wait for the reply.
  if (!sim->wait_port(socsim::Cpu::kZel, port, timeout_ms)) {
    fprintf(stderr, "socctl: no port %s on the zel CPU\n", port.c_str());
    return 1;
  }
  handle_t mem = INVALID_IPC_HANDLE;
  // A page must be a 4096-byte block; it is shared for reading and writing, so the service can
  // answer in it. With null, mem stays invalid and the message carries no handle.
  if (page) {
    long h = keslin_memref_create(page, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    if (h < 0) {
      fprintf(stderr, "socctl: memory reference failed (%ld)\n", h);
      return 1;
    }
    mem = (handle_t)h;
  }
  handle_t chan = INVALID_IPC_HANDLE;
  if (kipc_connect(&chan, port.c_str()) < 0) {
    fprintf(stderr, "socctl: connect to %s failed\n", port.c_str());
    return 1;
  }
  mbox_req req = {};
  req.cmd = w[0];
  req.argc = (uint32_t)w.size() - 1;
  for (size_t i = 1; i < w.size(); i++) req.args[i - 1] = w[i];
  ipc_iovec_t iov[2] = {{&lead, 4}, {&req, sizeof req}};
  ipc_msg_t msg = {2, iov, mem == INVALID_IPC_HANDLE ? 0u : 1u, &mem};
  long rc = keslin_send_msg(chan, &msg);
  if (rc < 0) {
    fprintf(stderr, "socctl: send failed (%ld)\n", rc);
    return 1;
  }
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  if (keslin_wait(chan, &ev, timeout_ms) < 0 || !(ev.event & IPC_HANDLE_POLL_MSG)) {
    fprintf(stderr, "socctl: no reply (events 0x%x)\n", ev.event);
    return 1;
  }
  int n = kipc_recv1(chan, sizeof *rsp, rsp, sizeof *rsp);
  if (n < 0) {
    fprintf(stderr, "socctl: receive failed (%d)\n", n);
    return 1;
  }
  keslin_close(chan);
  return 0;
}
