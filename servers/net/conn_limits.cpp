// The time-outs in force for every connection.
#include "servers/net/conn_limits.h"

#include <atomic>

namespace {
std::atomic<int> head_ms{request_head_timeout_ms};
std::atomic<int> idle_ms{idle_timeout_ms};
}  // namespace

connection_timeouts current_connection_timeouts() { return {head_ms.load(), idle_ms.load()}; }

void set_connection_timeouts(connection_timeouts t) {
  head_ms = t.request_head_ms;
  idle_ms = t.idle_ms;
}
