// Run-time counters of the connections' send lists, shown by the status report.
#pragma once
#include <atomic>
#include <cstdint>

// Messages queued on a connection / dropped by the drop rules, by every
// service of the process. Incremented by whichever thread queues.
extern std::atomic<uint64_t> net_packet_sent;
extern std::atomic<uint64_t> net_packet_dropped;
