// The requested/latched no-signal pair.
#include "capture/no_signal.h"

#include "capture/input_monitor.h"

#include <atomic>

namespace {
std::atomic<int> requested{0};
// Written by the main thread only; read by the status page, the recorder and
// the setters' validation on their own threads.
std::atomic<int> latched{0};
}  // namespace

void set_no_signal() { requested.store(1, std::memory_order_release); }

void clear_no_signal() {
  // The cycle on the input must be built for its format. A no-signal cycle
  // asked for until now cannot end by the switch before live encoding is
  // asked for below, and then the capture loop ends it: the held format is
  // stored first. Any other cycle must be ended to take it.
  const bool switch_ends_the_cycle =
      requested.load(std::memory_order_acquire) != 0 && latched.load(std::memory_order_acquire) != 0;
  take_held_input_format(switch_ends_the_cycle);
  requested.store(0, std::memory_order_release);
}

int no_signal_changed() {
  int r = requested.load(std::memory_order_acquire);
  if (r == latched.load(std::memory_order_relaxed)) return 0;
  latched.store(r, std::memory_order_release);
  return 1;
}

bool is_no_signal() { return latched.load(std::memory_order_acquire) != 0; }

void no_signal_reset(int value) {
  requested.store(value, std::memory_order_release);
  latched.store(value, std::memory_order_release);
}
