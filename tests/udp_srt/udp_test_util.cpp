// Loopback UDP receiving for the sender tests.
#include "tests/udp_srt/udp_test_util.h"

#include <chrono>

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
