// A manual clock that grants each sleep exactly, and the timer thread run on
// it one wake-up at a time, so tick rules are checked without waiting.
#pragma once
#include "core/timer_monitor.h"
#include "platform/clock.h"

#include <atomic>
#include <memory>
#include <thread>

class granting_clock : public platform::manual_clock {
 public:
  using platform::manual_clock::manual_clock;
  void sleep_us(int64_t us) override {
    pending_ = us;
    ++calls_;
    platform::manual_clock::sleep_us(us);
  }
  // Waits until a sleep has begun that was not granted yet.
  void wait_asleep();
  // Moves the clock by exactly the length of that sleep.
  void grant();
  int64_t pending_us() const { return pending_.load(); }

 private:
  std::atomic<int64_t> pending_{0};
  std::atomic<uint64_t> calls_{0};
  uint64_t granted_ = 0;
};

// Runs a timer_monitor's thread body on a granting clock installed for the
// object's life.
class stepped_timer {
 public:
  explicit stepped_timer(timer_hooks hooks, int64_t start_realtime_us = 1780000000LL * 1000000);
  ~stepped_timer();
  // Grants sleeps until the monitor has woken n times in all and gone back
  // to sleep (a reboot's pause in between is granted too).
  void run_to(int n);
  timer_monitor& monitor() { return *monitor_; }
  granting_clock& clock() { return clock_; }

 private:
  granting_clock clock_;
  std::unique_ptr<timer_monitor> monitor_;
  std::thread thread_;
};
