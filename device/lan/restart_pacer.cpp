// One restart per interval for the address changes of the LAN search.
#include "device/lan/restart_pacer.h"

#include "core/log.h"
#include "platform/clock.h"

// Requests that come too early collapse into one waiting flag, which tick() later turns into a
// single restart. Both paths update the time and flag under the mutex but call restart_ after
// releasing it, so a callback that re-enters the pacer cannot deadlock.
restart_pacer::restart_pacer(std::function<void()> restart, int64_t interval_ms)
    : restart_(std::move(restart)), interval_ms_(interval_ms), last_ms_(platform::monotonic_ms()) {}

void restart_pacer::request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = platform::monotonic_ms();
    if (!due_locked(now)) {
      if (!waiting_) {
        log_info("lan search: restart for the new address waits %lld ms",
                 static_cast<long long>(last_ms_ + interval_ms_ - now));
      }
      waiting_ = true;
      return;
    }
    last_ms_ = now;
    // This restart also serves a request that was still waiting, so tick() does not run a second
    // one for it.
    waiting_ = false;
  }
  if (restart_) restart_();
}

void restart_pacer::tick() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = platform::monotonic_ms();
    if (!waiting_ || !due_locked(now)) return;
    last_ms_ = now;
    waiting_ = false;
  }
  if (restart_) restart_();
}
