#pragma once

// The one flag-query procedure behind the configuration-flag and the
// system-state clients: {cmd 2, 0, flag} answered by {3, status, flag, -,
// 64-bit value}.

#include <stdint.h>

struct flag_query_port {
  const char *port;       // service port name
  const char *tag;        // log tag
  const char *send_name;  // name of the client's send function, for the log
};

int flag_query_get(const struct flag_query_port *p, uint32_t flag, uint64_t *value);
