// The time-outs and connection caps in force for every connection.
#include "servers/net/conn_limits.h"

#include <algorithm>
#include <atomic>
#include <sys/resource.h>

namespace {
// The two time-outs are separate atomics, so a reader racing with set_connection_timeouts can see
// one new value beside one old.
std::atomic<int> request_ms{request_timeout_ms};
std::atomic<int> idle_ms{idle_timeout_ms};
}  // namespace

connection_timeouts current_connection_timeouts() { return {request_ms.load(), idle_ms.load()}; }

void set_connection_timeouts(connection_timeouts t) {
  request_ms = t.request_ms;
  idle_ms = t.idle_ms;
}

connection_caps connection_caps_for(uint64_t nofile) {
  // Compared before subtracting because the type is unsigned: a limit below the reserve gives 0
  // instead of wrapping to a huge number.
  uint64_t room = nofile > uint64_t(reserved_descriptors) ? nofile - uint64_t(reserved_descriptors) : 0;
  int total = int(std::min<uint64_t>(max_connections, room / descriptors_per_connection));
  total = std::max(total, 1);
  // A table too small to split is all anonymous.
  int kept = total >= 3 ? std::max(total / kept_share, 1) : 0;
  // A limit of 1024 leaves 768 descriptors: 384 connections, 96 per address, 48 in each kept
  // group, 288 anonymous.
  return {total, std::max(total / address_share, 1), kept, kept};
}

connection_caps current_connection_caps() {
  rlimit limit{};
  // 2304, just enough for max_connections, stands when the limit is unlimited or unreadable.
  uint64_t nofile = max_connections * uint64_t(descriptors_per_connection) + reserved_descriptors;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) nofile = limit.rlim_cur;
  return connection_caps_for(nofile);
}
