// Thread CPU time of the emulated board's calls on the program's threads.
#include "platform/host/emulator/emu_board_cpu.h"

#include <atomic>
#include <ctime>

namespace emu {
namespace {

std::atomic<uint64_t> counted{0};
thread_local int depth = 0;

}  // namespace

int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

board_cpu_scope::board_cpu_scope() {
  if (depth++ == 0) start_ns_ = thread_cpu_ns();
}

board_cpu_scope::~board_cpu_scope() {
  --depth;
  if (start_ns_ >= 0) {
    int64_t spent = thread_cpu_ns() - start_ns_;
    if (spent > 0) counted.fetch_add(uint64_t(spent), std::memory_order_relaxed);
  }
}

uint64_t board_cpu_ns() { return counted.load(std::memory_order_relaxed); }

}  // namespace emu
