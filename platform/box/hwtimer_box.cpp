// Board hardware timer: one line read from the chip maker's proc file.
#include "platform/hwtimer.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

uint64_t hwtimer_ticks() {
  static std::mutex mutex;
  static FILE* file = std::fopen("/proc/ambarella/ambarella_hwtimer", "r");
  std::lock_guard<std::mutex> lock(mutex);
  if (!file) return 0;
  char line[256];
  std::rewind(file);
  if (!std::fgets(line, sizeof line, file)) return 0;
  return std::strtoull(line, nullptr, 10);
}

}  // namespace platform
