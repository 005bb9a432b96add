// One track of a stream as its players see it: a single RTP source that runs
// on when the output behind it is reopened.
//
// Each encoding cycle opens the stream's RTP outputs afresh, and a fresh
// output starts a new source: its own SSRC, a random first sequence number
// and a random timestamp base. A player that keeps its session across the
// new cycle would see its sequence numbers and timestamps jump. The splice
// keeps the first source's SSRC and carries the sequence numbers and
// timestamps of every later source on from where the previous one stopped:
// the next sequence number follows the last one sent, and the next timestamp
// lies the time that passed since the last packet further on, in the track's
// clock. Sender reports get the same SSRC, timestamps and running counts.
// Packets of the first source pass unchanged.
//
// A new source of another kind (another codec or clock, or the same rtpmap
// from an output that did not follow on from its last container: sdp_kind)
// cannot be carried on: the splice starts over with it, and its packets and
// reports pass unchanged as the first source's did. Which players must be sent away for it is the
// fan-out's to tell: each player's session knows the kind it was described
// (the description can change before the first packet of the new output
// comes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "servers/rtsp/sdp_store.h"

class rtp_splice {
 public:
  enum verdict {
    send,           // send the packet (rewritten in place)
    drop,           // a report that cannot be placed yet: its source has sent no packet
    started_over,   // a source of another kind started: sent unchanged, the splice starts over with it
  };

  // Rewrites one RTP or RTCP packet of the track in place. now_us is a
  // monotonic time; describe tells, when a new source starts, what it
  // carries. Callers serialise the calls of one track.
  verdict take(uint8_t* packet, size_t length, bool is_rtcp, int64_t now_us,
               const std::function<rtp_source_kind()>& describe);
  // What the current source carries; empty encoding when not described.
  const rtp_source_kind& kind() const { return kind_; }

 private:
  void start_source(uint32_t ssrc, uint16_t seq, uint32_t timestamp, int64_t now_us, const rtp_source_kind& kind,
                    bool other_kind);
  void rewrite_report(uint8_t* packet, size_t length) const;

  bool started_ = false;
  uint32_t source_ = 0;     // SSRC of the output that now feeds the track
  uint32_t ssrc_ = 0;       // SSRC the players see
  uint16_t seq_offset_ = 0;
  uint32_t timestamp_offset_ = 0;
  uint16_t last_seq_ = 0;   // as sent
  uint32_t last_timestamp_ = 0;
  int64_t last_us_ = 0;     // when the last packet was sent
  uint32_t packets_ = 0;    // sent on the track, every source
  uint32_t octets_ = 0;
  uint32_t packets_before_ = 0;  // sent before the current source
  uint32_t octets_before_ = 0;
  rtp_source_kind kind_;
};
