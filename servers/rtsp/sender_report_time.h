// The RTP time a track's sender reports give their wall time.
//
// The RTP outputs' own reports count from the wall time of each output's
// header, as though its times began there; they begin a second on, with its
// first packet, and a player that takes the reports' wall times (for its
// latency, or to line several sources up) would be that far off. So each
// report leaving a track gets the RTP time the track's packets name at the
// report's wall time: that of the least delayed packet the track has sent,
// carried on by the time that passed since it was sent. Times are taken on
// the capture clock, which the packets' RTP times follow, and the splice
// places the RTP times of every encoding cycle by the instants its packets
// name, so one mapping serves every cycle. It is held: packets that leave
// later than that one (a cycle that encodes more slowly, a busy machine) do
// not move it, so a player that lines the tracks up by the reports sees no
// step; only a packet sent sooner after its instant than any before moves
// it. A report that no packet of the track places is not sent at all.
#pragma once
#include <cstddef>
#include <cstdint>

class sender_report_time {
 public:
  // An RTP packet of the track, sent at now (capture clock, 90 kHz);
  // clock_rate is the track's clock (ticks per second), 0 when not known.
  void note_packet(const uint8_t* packet, size_t length, int64_t now, uint32_t clock_rate);
  // Rewrites the RTP time of a sender report (a compound RTCP packet led by
  // one) in place. now (capture clock, 90 kHz) and realtime_us (wall clock)
  // are the same instant. Other packets are left as they are. False for a
  // report of a track whose packets are not known: it must not be sent.
  bool place(uint8_t* packet, size_t length, int64_t now, int64_t realtime_us) const;

 private:
  uint32_t clock_rate_ = 0;
  bool known_ = false;
  uint32_t lead_ = 0;  // the least delayed packet's RTP time less its send time, on the RTP clock
};
