#include "servers/net/memory_return.h"

#include "core/thread_registry.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// Ends that make a trim worth its walk over every arena, and the least time
// between two trims (each holds one arena's lock at a time while it runs).
constexpr int ends_per_trim = 16;
constexpr auto trim_spacing = std::chrono::seconds(2);
constexpr auto settle_time = std::chrono::milliseconds(500);

struct trimmer {
  std::mutex lock;
  std::condition_variable wake;
  int ended = 0;  // since the last trim
  bool stopping = false;
  std::thread thread;

  void run() {
    set_thread_name("memory_return");
    std::unique_lock<std::mutex> hold(lock);
    auto last = clock_type::now() - trim_spacing;
    for (;;) {
      wake.wait(hold, [this] { return ended >= ends_per_trim || stopping; });
      // The threads that noted their ends are still finishing, and in a
      // burst more ends keep coming: the trim waits a moment and the
      // spacing, and then takes what all of them freed.
      auto until = std::max(last + trim_spacing, clock_type::now() + settle_time);
      wake.wait_until(hold, until, [this] { return stopping; });
      if (stopping) break;
      ended = 0;
      hold.unlock();
      ::malloc_trim(0);
      last = clock_type::now();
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
