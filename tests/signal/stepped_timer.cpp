// The stepped timer thread of the tick tables.
#include "tests/signal/stepped_timer.h"

void granting_clock::wait_asleep() {
  // The sleeper has begun its next sleep once the call count moved past what
  // was granted and it waits on the clock.
  while (calls_.load() <= granted_ || sleepers() == 0) std::this_thread::yield();
}

void granting_clock::grant() {
  granted_ = calls_.load();
  advance_us(pending_.load());
}

stepped_timer::stepped_timer(timer_hooks hooks, int64_t start_realtime_us) : clock_(start_realtime_us) {
  platform::set_clock(&clock_);
  monitor_ = std::make_unique<timer_monitor>(std::move(hooks));
  thread_ = std::thread([this] { monitor_->run(); });
}

stepped_timer::~stepped_timer() {
  monitor_->stop();
  // Time keeps moving until the thread has seen the stop.
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    while (!done.load()) {
      clock_.advance_us(1000000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  thread_.join();
  done = true;
  pusher.join();
  platform::set_clock(nullptr);
}

void stepped_timer::run_to(int n) {
  // Ends with the thread back in its one-second sleep after wake-up n; a
  // reboot's pause on the way is granted like any other sleep.
  for (;;) {
    clock_.wait_asleep();
    if (monitor_->ticks() >= n && clock_.pending_us() == 1000000) return;
    clock_.grant();
  }
}
