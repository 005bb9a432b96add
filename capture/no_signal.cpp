// The requested/latched no-signal pair.
#include "capture/no_signal.h"

#include "capture/input_monitor.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<int> requested{0};
// Written by the main thread only; read by the status page, the recorder and
// the setters' validation on their own threads.
std::atomic<int> latched{0};
// Held by the request for live encoding from its look at the latched value
// until the request is made, and by the capture loop while it latches a
// change: the loop switches either before that look or after the request,
// never between them.
std::mutex switching;
}  // namespace

void set_no_signal() { requested.store(1, std::memory_order_release); }

void clear_no_signal() {
  std::lock_guard<std::mutex> hold(switching);
  // The cycle on the input must be built for its format. A running cycle
  // that encodes the no-signal picture is ended by the capture loop once
  // live encoding is asked for below: the held format is stored first, and
  // nothing else ends that cycle. Any other cycle must be ended to take it.
  take_held_input_format(latched.load(std::memory_order_acquire) != 0);
  requested.store(0, std::memory_order_release);
}

int no_signal_changed() {
  // Every step but a switch's finds nothing to take.
  if (requested.load(std::memory_order_acquire) == latched.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> hold(switching);
  int r = requested.load(std::memory_order_acquire);
  if (r == latched.load(std::memory_order_relaxed)) return 0;
  latched.store(r, std::memory_order_release);
  return 1;
}

bool is_no_signal() { return latched.load(std::memory_order_acquire) != 0; }

void no_signal_reset(int value) {
  std::lock_guard<std::mutex> hold(switching);
  requested.store(value, std::memory_order_release);
  latched.store(value, std::memory_order_release);
}
