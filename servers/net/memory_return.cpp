#include "servers/net/memory_return.h"

#include "core/thread_registry.h"
#include "platform/clock.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Ends that make a trim worth its walk over every arena, and the least time
// between two trims (each holds one arena's lock at a time while it runs).
constexpr int ends_per_trim = 16;
constexpr int64_t trim_spacing_ms = 2000;
constexpr int64_t settle_time_ms = 500;

struct trimmer {
  std::mutex lock;
  std::condition_variable wake;
  int ended = 0;  // since the last trim
  bool stopping = false;
  std::thread thread;

  void run() {
    set_thread_name("memory_return");
    std::unique_lock<std::mutex> hold(lock);
    int64_t last = platform::monotonic_ms() - trim_spacing_ms;
    for (;;) {
      wake.wait(hold, [this] { return ended >= ends_per_trim || stopping; });
      // The threads that noted their ends are still finishing, and in a
      // burst more ends keep coming: the trim waits a moment and the
      // spacing, and then takes what all of them freed.
      int64_t until = std::max(last + trim_spacing_ms, platform::monotonic_ms() + settle_time_ms);
      for (int64_t left; !stopping && (left = until - platform::monotonic_ms()) > 0;)
        wake.wait_for(hold, std::chrono::milliseconds(left));
      if (stopping) break;
      ended = 0;
      hold.unlock();
      ::malloc_trim(0);
      last = platform::monotonic_ms();
      hold.lock();
    }
    hold.unlock();
    unregister_thread(false);
  }
};

trimmer& the_trimmer() {
  static trimmer* t = new trimmer;  // never destroyed: a connection's thread may still note its end
  return *t;
}

}  // namespace

void start_memory_return() {
  trimmer& t = the_trimmer();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.thread.joinable()) return;
  t.stopping = false;
  t.thread = std::thread([&t] { t.run(); });
}

void stop_memory_return() {
  trimmer& t = the_trimmer();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    t.stopping = true;
  }
  t.wake.notify_all();
  if (t.thread.joinable()) t.thread.join();
}

void note_connection_ended() {
  trimmer& t = the_trimmer();
  std::lock_guard<std::mutex> hold(t.lock);
  if (++t.ended >= ends_per_trim) t.wake.notify_one();
}
