// Loopback UDP receiving for the sender tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/udp_receiver.h"

// Wall-clock µs, for arrival times of received datagrams.
int64_t steady_us();
