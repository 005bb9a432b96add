// The OSD thread of an encoding cycle: every 40 ms a pending rebuild, then
// scrolling text and the date and time. While nothing is to be built and
// nothing shown moves, it waits for a rebuild request instead.
#include "capture/osd/osd.h"

#include "core/thread_registry.h"
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Rebuild requests and stops wake a still thread; the count says whether one
// came since the thread last looked.
struct osd_wakeup {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t count = 0;
};

// Never destroyed: a thread that outlived its stop may still wait on it
// while the process exits.
osd_wakeup& wakeup() {
  static osd_wakeup* w = new osd_wakeup;
  return *w;
}

// What one thread and its stopper share. Each thread has its own: one that
// outlived its join limit sees its flag stay false and ends after its
// current pass instead of drawing beside the next cycle's thread.
struct osd_run {
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

class timer_osd {
 public:
  static timer_osd& instance() {
    static timer_osd t;
    return t;
  }

  // Main thread only.
  void start() {
    stop();
    if (thread_ && thread_->joinable()) thread_->detach();
    run_ = std::make_shared<osd_run>();
    thread_ = std::make_shared<std::thread>(&timer_osd::run, run_);
  }

  // Waits up to 2 s (monotonic) for the thread to end.
  void stop() {
    if (!run_) return;
    run_->running = false;
    osd_wake();
    bool ended;
    {
      std::unique_lock<std::mutex> lock(run_->mutex);
      ended = run_->ended_cv.wait_for(lock, std::chrono::seconds(2), [this] { return run_->ended; });
    }
    if (ended && thread_ && thread_->joinable()) thread_->join();
  }

  ~timer_osd() {
    if (run_) run_->running = false;
    if (thread_ && thread_->joinable()) thread_->detach();
  }

 private:
  static void run(std::shared_ptr<osd_run> state) {
    set_thread_name("timer_osd");
    osd_wakeup& w = wakeup();
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      seen = w.count;
    }
    bool first = true;  // a new cycle's thread builds before it may wait
    while (state->running) {
      {
        std::unique_lock<std::mutex> lock(w.mutex);
        if (!first && w.count == seen && osd_still())
          w.cv.wait(lock, [&] { return w.count != seen || !state->running; });
        seen = w.count;
      }
      first = false;
      if (!state->running) break;
      platform::clock().sleep_us(40000);
      if (!state->running) break;
      osd_rebuild();
      osd_tick();
    }
    unregister_thread(false);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
  }

  std::shared_ptr<osd_run> run_;
  std::shared_ptr<std::thread> thread_;
};

}  // namespace

void osd_wake() {
  osd_wakeup& w = wakeup();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    ++w.count;
  }
  w.cv.notify_all();
}

void start_timer_osd() { timer_osd::instance().start(); }
void stop_timer_osd() { timer_osd::instance().stop(); }
