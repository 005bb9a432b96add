// Send-list counters.
#include "servers/net/net_counters.h"

// Defines the two totals, atomic so that threads add without a lock.
std::atomic<uint64_t> net_packet_sent{0};
std::atomic<uint64_t> net_packet_dropped{0};
