// The RTP time a track's sender reports give their wall time.
//
// The RTP outputs' own reports count from the wall time of each output's
// header, as though its times began there; they begin a second on, with its
// first packet, and a player that takes the reports' wall times (for its
// latency, or to line several sources up) would be that far off. So each
// report leaving a track gets the RTP time the track's packets name at the
// report's wall time. Every RTP packet names an instant on the capture clock
// (the capture stamp of what it carries); the last packet's pair of RTP time
// and instant ties the track's RTP clock to the capture clock, and the
// report's wall time, taken as the capture-clock time of that same instant,
// is carried from there. When a packet was sent plays no part, so a busy
// machine or a cycle that encodes more slowly does not move the mapping. The
// splice places the RTP times of every encoding cycle by the instants its
// packets name, so one mapping serves every cycle; a cycle it has to place
// later than that (a frame past the last packet sent) is reported where it
// lies. A report that no packet of the track places is not sent at all.
//
// A player that joins is given a report of each of its tracks before their
// first packets (report_now): one made at the moment it joins from the last
// report the track sent. A player that lines the tracks up by the reports
// then has them from its first packet, and never moves a track it has begun
// to play (ffmpeg otherwise moves each track when its first report comes, by
// as much as its packets are more delayed than the other's).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class sender_report_time {
 public:
  // An RTP packet of the track that names instant (capture clock, 90 kHz);
  // clock_rate is the track's clock (ticks per second), 0 when not known.
  void note_packet(const uint8_t* packet, size_t length, int64_t instant, uint32_t clock_rate);
  // Rewrites the RTP time of a sender report (a compound RTCP packet led by
  // one) in place. now (capture clock, 90 kHz) and realtime_us (wall clock)
  // are the same instant. Other packets are left as they are. False for a
  // report of a track whose packets are not known: it must not be sent.
  // A report placed is kept for report_now.
  bool place(uint8_t* packet, size_t length, int64_t now, int64_t realtime_us);
  // The last report placed, its wall time moved to realtime_us and its RTP
  // time placed for it (now: the same instant on the capture clock). False
  // when the track has sent no report since its packets became known.
  bool report_now(int64_t now, int64_t realtime_us, std::vector<uint8_t>& out) const;

 private:
  // Writes the RTP time a report names at its wall time.
  void place_time(uint8_t* packet, int64_t now, int64_t realtime_us) const;

  uint32_t clock_rate_ = 0;
  bool known_ = false;
  uint32_t rtp_ = 0;      // the last packet's RTP time
  int64_t instant_ = 0;   // and the instant it names (90 kHz)
  std::vector<uint8_t> last_report_;  // the last report placed (a compound RTCP packet)
};
