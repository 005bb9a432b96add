// A time counted on one clock, read on another.
#pragma once
#include <cstdint>

// A time of value / from seconds in units of 1 / to, rounded toward zero (0
// without a from). The product is taken in 128 bits, so no clock rate and no
// span a box lives through overflows it.
inline int64_t rescale_time(int64_t value, int64_t to, int64_t from) {
  return from ? int64_t(__int128(value) * to / from) : 0;
}
