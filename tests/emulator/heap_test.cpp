// The emulator gives its encoder's freed heap back from whichever threads
// encode loops, several at once at start-up; that must never take the process
// down when those threads end.
#include "platform/host/emulator/emu_heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Threads released together give the heap back, then end.
[[noreturn]] void give_back_from_threads_at_once() {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&go] {
      while (!go.load()) {
      }
      emu::give_back_freed_heap();
    });
  go = true;
  for (auto& t : threads) t.join();
  std::exit(0);
}

TEST(emu_heap, threads_giving_back_at_once_and_ending_leave_the_process_running) {
  // Each run is a fresh process: only the first give-back of a process can
  // race with another.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 5; ++run) EXPECT_EXIT(give_back_from_threads_at_once(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
