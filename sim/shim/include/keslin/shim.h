#pragma once

// Host-side control of the shim, for test clients: attach the process to a
// kernel connection handed out by the simulator's control socket and choose
// which connection the keslin_* calls of a thread go through. Apps never use
// this; they are connected before main from the environment.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct keslin_shim_conn;

// Takes ownership of `fd` (a kernel connection), learns its identity and CPU.
// Returns the connection, or NULL (fd closed) when the simulator did not answer.
struct keslin_shim_conn *keslin_shim_attach(int fd);
// Makes `conn` the connection of the calling thread and the process default.
void keslin_shim_use(struct keslin_shim_conn *conn);
// Closes the connection (the simulator closes its handles) and forgets it.
void keslin_shim_detach(struct keslin_shim_conn *conn);
// Waits until every attached connection that is not inside a call has had
// its posted requests (register writes) handled.
void keslin_shim_sync_all(void);
// Identity (16 bytes) and CPU (0 main, 1 zel) of a connection.
void keslin_shim_identity(const struct keslin_shim_conn *conn, uint8_t uuid[16],
                          uint32_t *cpu);

#ifdef __cplusplus
}
#endif
