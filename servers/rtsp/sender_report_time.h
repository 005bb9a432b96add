// The sender reports of a track: their RTP time at their wall time, and the
// source description that names the stream.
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
// A player that begins to get a track's packets is first given a report of
// it made at that moment (report_now): the same mapping, with the track's
// packet and octet counts as they stand. So a player that lines the tracks
// up by the reports has them from its first packets, also in a track's first
// seconds, before its output sends a report of its own, and never moves a
// track it has begun to play (ffmpeg otherwise moves each track when its
// first report comes, by as much as its packets are more delayed than the
// other's).
//
// Every report leaves as a compound packet: the sender report, then a source
// description with the stream's CNAME, the same for each of its tracks, by
// which a player knows the tracks as one source's to line up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class sender_report_time {
 public:
  // An RTP packet of the track, as it leaves, that names instant (capture
  // clock, 90 kHz); clock_rate is the track's clock (ticks per second), 0
  // when not known; packets and octets: what the track has sent with it
  // (payload octets), as its reports count them.
  void note_packet(const uint8_t* packet, size_t length, int64_t instant, uint32_t clock_rate, uint32_t packets,
                   uint32_t octets);
  // Makes a sender report (a compound RTCP packet led by one) of the track's
  // output ready to leave: its RTP time is the one the packets name at its
  // wall time, and a source description with cname follows it in place of
  // any the output gave. now (capture clock, 90 kHz) and realtime_us (wall
  // clock) are the same instant. Other packets are left as they are. False
  // for a report of a track whose packets are not known: it must not be sent.
  bool place(std::vector<uint8_t>& packet, int64_t now, int64_t realtime_us, const std::string& cname) const;
  // A report of the track made at this instant, with cname. False when none
  // of its packets are known.
  bool report_now(int64_t now, int64_t realtime_us, const std::string& cname, std::vector<uint8_t>& out) const;

 private:
  // Writes the RTP time a report names at its wall time.
  void place_time(uint8_t* packet, int64_t now, int64_t realtime_us) const;

  uint32_t clock_rate_ = 0;
  bool known_ = false;
  uint32_t ssrc_ = 0;
  uint32_t rtp_ = 0;      // the last packet's RTP time
  int64_t instant_ = 0;   // and the instant it names (90 kHz)
  uint32_t packets_ = 0;  // the track's counts with it
  uint32_t octets_ = 0;
};

// A CNAME for one stream's tracks: random, so no two boxes or streams share
// one (a player would line up what is not one source's).
std::string random_cname();
