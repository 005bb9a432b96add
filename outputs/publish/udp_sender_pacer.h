// When the next datagram of a paced UDP output may leave. Pure arithmetic on
// steady time in µs, so the pacing thread and the tests share it.
#pragma once
#include <cstdint>

// Two rules hold together:
//  - no two datagrams leave closer than the interval: a datagram of a whole
//    chunk (ts_once TS packets) holds the next one back by interval_us, a
//    shorter one by its share of it, so the short chunks that end a picture
//    do not cost a whole chunk's time;
//  - the long-run rate is the flow: datagram k is due when the bytes before
//    it have taken their time at the flow, counted from the start of a busy
//    spell (absolute deadlines, so a late wake-up is made up afterwards, at
//    most the interval's slack per datagram, instead of lost).
// Time with nothing queued is not made up: a spell starts again when the
// queue was found empty past the schedule.
class udp_pacer {
 public:
  udp_pacer(int64_t flow_kbps, uint64_t interval_us, uint32_t chunk_bytes);

  // The earliest time the next datagram may leave; 0 before the first.
  uint64_t due() const;
  // The queue was found empty at now.
  void idle(uint64_t now);
  // A datagram of size bytes left at t.
  void sent(uint32_t size, uint64_t t);
  // The least gap a datagram of size bytes leaves before the next one.
  uint64_t gap_after(uint32_t size) const;

 private:
  uint64_t schedule_due() const;
  void restart(uint64_t t);

  int64_t flow_kbps_;
  uint64_t interval_us_;
  uint32_t chunk_bytes_;
  bool started_ = false;
  uint64_t spell_start_ = 0;
  uint64_t spell_bytes_ = 0;
  uint64_t last_sent_ = 0;
  uint32_t last_size_ = 0;
};

// How far behind its schedule a busy output may fall and still catch up.
constexpr uint64_t udp_max_catch_up_us = 100000;
