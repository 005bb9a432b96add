// The SoC's free-running 90 kHz hardware timer.
#pragma once
#include <cstdint>

namespace platform {
// Current timer value in 90 kHz ticks.
uint64_t hwtimer_ticks();
}  // namespace platform
