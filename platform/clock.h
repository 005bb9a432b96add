// The injectable clock: code with time rules takes now and sleep from here so
// tests can step time instead of waiting.
#pragma once
#include <cstdint>

namespace platform {

class clock_source {
 public:
  virtual ~clock_source() = default;
  virtual int64_t monotonic_us() = 0;  // steady time, arbitrary origin
  virtual int64_t realtime_us() = 0;   // wall clock, since the epoch
  virtual void sleep_us(int64_t us) = 0;
};

// The clock in force; the system clock unless a test installed another.
clock_source& clock();

// Installs a clock (nullptr restores the system clock). The caller keeps it
// alive while installed.
void set_clock(clock_source* source);

inline int64_t monotonic_ms() { return clock().monotonic_us() / 1000; }
inline int64_t realtime_ms() { return clock().realtime_us() / 1000; }
inline void sleep_ms(int64_t ms) { clock().sleep_us(ms * 1000); }

// A clock that moves only when advance() is called; sleepers wake when the
// time they wait for has been reached.
class manual_clock : public clock_source {
 public:
  explicit manual_clock(int64_t start_realtime_us = 1700000000LL * 1000000);
  ~manual_clock() override;
  int64_t monotonic_us() override;
  int64_t realtime_us() override;
  void sleep_us(int64_t us) override;
  void advance_us(int64_t us);
  void advance_ms(int64_t ms) { advance_us(ms * 1000); }
  void set_realtime_us(int64_t us);  // a clock step; monotonic time is unchanged
  int sleepers() const;

 private:
  struct impl;
  impl* d_;
};

}  // namespace platform
