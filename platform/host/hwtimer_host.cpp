// Host hardware timer: CLOCK_MONOTONIC in 90 kHz ticks plus a fixed offset.
#include "platform/hwtimer.h"

#include "platform/clock.h"

namespace platform {
namespace {
// A box timer has been running for a while; start away from 0 so code that
// treats 0 as "none" behaves as on the board.
constexpr uint64_t hwtimer_offset = 90000ULL * 1000;
}  // namespace

uint64_t hwtimer_ticks() {
  int64_t us = clock().monotonic_us();
  return hwtimer_offset + uint64_t(us) * 9 / 100;
}

}  // namespace platform
