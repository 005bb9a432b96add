// The RTP time a track's sender reports give their wall time.
//
// The RTP outputs' own reports count from the wall time of each output's
// header, as though its times began there; they begin a second on, with its
// first packet, and a player that takes the reports' wall times (for its
// latency, or to line several sources up) would be that far off. So each
// report leaving a track gets the RTP time the track's packets name at the
// report's wall time: the time of the packet least delayed in the last
// second, carried on by the time that passed since it was sent. Between the
// encoding cycles the splice has already carried the packets' times on, by
// the instants they name, so this mapping holds across them. A report that
// no packet of the track can place is not sent at all.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

class sender_report_time {
 public:
  // An RTP packet of the track, sent now (monotonic microseconds); clock_rate
  // is the track's clock (ticks per second), 0 when not known.
  void note_packet(const uint8_t* packet, size_t length, int64_t now_us, uint32_t clock_rate);
  // Rewrites the RTP time of a sender report (a compound RTCP packet led by
  // one) in place. now_us and realtime_us are the same instant on the
  // monotonic clock and the wall clock. Other packets are left as they are.
  // False for a report of a track whose packets are not known: it must not
  // be sent.
  bool place(uint8_t* packet, size_t length, int64_t now_us, int64_t realtime_us) const;

 private:
  struct lead {
    int64_t sent_us;
    uint32_t value;  // the packet's RTP time less its send time on the RTP clock
  };
  uint32_t clock_rate_ = 0;
  std::deque<lead> leads_;  // the last second's, each ahead of every later one
};
