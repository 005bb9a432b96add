// A mutex-guarded list of shared buffers: pushed by one thread, drained by another.
#pragma once
#include "core/buffer.h"

#include <condition_variable>
#include <deque>
#include <mutex>

class shared_buffer_queue {
 public:
  void push(const varn::shared_buffer& b) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(b);
    }
    ready_.notify_one();
  }

  bool pop(varn::shared_buffer& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  // Waits up to timeout_ms for an element.
  bool pop_wait(varn::shared_buffer& out, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !items_.empty(); }))
      return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  // Moves every element out at once (one lock for a whole drain).
  std::deque<varn::shared_buffer> take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<varn::shared_buffer> all;
    all.swap(items_);
    return all;
  }

  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }

  // For drop rules that inspect or trim the list in place.
  template <typename F>
  auto with_items(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(items_);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<varn::shared_buffer> items_;
};
