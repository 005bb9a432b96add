// Paces the restarts that bring saved wired addresses into force: at most one
// per interval, the process's own start counting as the last one, so a tool
// that keeps sending set-address commands cannot keep the box rebooting.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>

class restart_pacer {
 public:
  // restart: the restart itself (a reboot on the box). The interval starts
  // now, on the injectable clock.
  explicit restart_pacer(std::function<void()> restart, int64_t interval_ms = 60 * 1000);

  // A change was saved and needs a restart: it runs now when the interval
  // since the last one has passed, else it waits for tick().
  void request();
  // Runs a waiting restart once its interval has passed. Called often by the
  // responder thread.
  void tick();

 private:
  bool due_locked(int64_t now) const { return now - last_ms_ >= interval_ms_; }

  std::function<void()> restart_;
  int64_t interval_ms_;
  std::mutex mutex_;
  int64_t last_ms_;
  bool waiting_ = false;
};
