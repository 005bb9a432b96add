// The restart request shared by every thread and the capture loop.
#include "capture/capture_control.h"

#include <mutex>

// Records restart requests and switches the capture loop's flag, with one mutex over both, so a
// request made between capture_begin_cycle and capture_enter_loop keeps the loop from starting.
std::atomic<bool> capture_running{false};

namespace {
std::mutex restart_mutex;
bool restart_pending = false;
}  // namespace

void restart_streams() {
  std::lock_guard<std::mutex> lock(restart_mutex);
  // During set-up the flag is already false, so clearing it would leave no trace; this mark does.
  restart_pending = true;
  capture_running.store(false, std::memory_order_release);
}

void capture_begin_cycle() {
  std::lock_guard<std::mutex> lock(restart_mutex);
  restart_pending = false;
}

bool capture_enter_loop() {
  std::lock_guard<std::mutex> lock(restart_mutex);
  if (restart_pending) return false;
  capture_running.store(true, std::memory_order_release);
  return true;
}
