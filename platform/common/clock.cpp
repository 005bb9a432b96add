// System clock and the manual test clock.
#include "platform/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <time.h>

namespace platform {
namespace {

// Provides the system clock and a manual one behind a single atomic pointer that callers read on
// each use. The manual clock keeps its times and sleeper count under one mutex; advancing it wakes
// the sleepers, and each checks its own deadline.
int64_t read_clock(clockid_t id) {
  timespec ts;
  ::clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class system_clock_source : public clock_source {
 public:
  int64_t monotonic_us() override { return read_clock(CLOCK_MONOTONIC); }
  int64_t realtime_us() override { return read_clock(CLOCK_REALTIME); }
  void sleep_us(int64_t us) override {
    if (us <= 0) return;
    // 2500000 us becomes 2 s and 500000000 ns.
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the
    // remainder.
    while (::nanosleep(&ts, &ts) != 0) {
    }
  }
};

// Never destroyed: long-lived threads still sleep on it while the process's
// static objects are torn down at exit.
union system_holder {
  system_clock_source clock;
  constexpr system_holder() : clock() {}
  ~system_holder() {}
};
system_holder holder;
clock_source& system_source = holder.clock;
std::atomic<clock_source*> current{&holder.clock};

}  // namespace

clock_source& clock() { return *current.load(std::memory_order_acquire); }

void set_clock(clock_source* source) {
  // The release store pairs with the acquire load in clock(), so a thread that sees the new
  // pointer also sees the finished object.
  current.store(source ? source : &system_source, std::memory_order_release);
}

struct manual_clock::impl {
  mutable std::mutex mutex;
  std::condition_variable moved;
  int64_t mono = 1000000;
  int64_t real;
  int sleepers = 0;
};

manual_clock::manual_clock(int64_t start_realtime_us) : d_(new impl) { d_->real = start_realtime_us; }
// No thread may still be sleeping on the clock here.
manual_clock::~manual_clock() { delete d_; }

int64_t manual_clock::monotonic_us() {
  std::lock_guard<std::mutex> lock(d_->mutex);
  return d_->mono;
}

int64_t manual_clock::realtime_us() {
  std::lock_guard<std::mutex> lock(d_->mutex);
  return d_->real;
}

void manual_clock::sleep_us(int64_t us) {
  std::unique_lock<std::mutex> lock(d_->mutex);
  // A fixed deadline: with mono at 1000000, sleeping 500 ends once mono reaches 1000500, in one
  // advance or several. Zero or less returns at once.
  int64_t until = d_->mono + us;
  ++d_->sleepers;
  d_->moved.notify_all();
  d_->moved.wait(lock, [&] { return d_->mono >= until; });
  --d_->sleepers;
}

void manual_clock::advance_us(int64_t us) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->mono += us;
  d_->real += us;
  d_->moved.notify_all();
}

void manual_clock::set_realtime_us(int64_t us) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->real = us;
}

int manual_clock::sleepers() const {
  std::lock_guard<std::mutex> lock(d_->mutex);
  return d_->sleepers;
}

}  // namespace platform
