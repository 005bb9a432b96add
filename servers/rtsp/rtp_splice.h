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
// lies as far past the last one sent as the instants the two packets name
// (their capture stamps) lie apart, in the track's clock. So the track's RTP
// times name the same instants across a new source as before it, however
// long the new output took to send its first packet, and the mapping from
// RTP time to wall time that the sender reports give holds on. A first
// packet that names an instant less than a frame past the last one sent
// (the frame as long as the shortest step of the track's times in its
// latest source: a picture's duration for video, a sound packet's for
// audio; neither a gap in the times nor a step shorter than any frame of
// what the track carries, a sound encoding's frame of samples or the
// shortest picture the box makes, is a frame) goes a frame past it: times never go
// back, and the new source's first frame never overlaps the last one sent.
// Sender reports get the same SSRC,
// timestamps and running counts; a report whose source has sent no packet
// yet is left out. Packets of the first source pass unchanged.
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
    drop,           // a report that cannot be placed: its source has sent no packet yet
    started_over,   // a source of another kind started: sent unchanged, the splice starts over with it
  };

  // Rewrites one RTP or RTCP packet of the track in place. instant is what
  // an RTP packet's time names on the 90 kHz capture clock (unused for RTCP);
  // describe tells, when a new source starts, what it carries. Callers
  // serialise the calls of one track.
  verdict take(uint8_t* packet, size_t length, bool is_rtcp, int64_t instant,
               const std::function<rtp_source_kind()>& describe);
  // What the current source carries; empty encoding when not described.
  const rtp_source_kind& kind() const { return kind_; }
  // What the track has sent as its players see it: RTP packets and their
  // payload octets, counted as its sender reports count them.
  uint32_t packets() const { return packets_; }
  uint32_t octets() const { return octets_; }

 private:
  void start_source(uint32_t ssrc, uint16_t seq, uint32_t timestamp, int64_t instant, const rtp_source_kind& kind,
                    bool other_kind);
  void rewrite_report(uint8_t* packet, size_t length) const;

  bool started_ = false;
  uint32_t source_ = 0;     // SSRC of the output that now feeds the track
  uint32_t ssrc_ = 0;       // SSRC the players see
  uint16_t seq_offset_ = 0;
  uint32_t timestamp_offset_ = 0;
  uint16_t last_seq_ = 0;   // as sent
  uint32_t last_timestamp_ = 0;
  int64_t last_instant_ = 0;  // what the last packet sent names (90 kHz)
  uint32_t frame_ = 0;         // the track's frame: source_frame_ of the latest source that stepped; 0 before any
  uint32_t source_frame_ = 0;  // the shortest frame-long step of the current source's times; 0 before any
  uint32_t packets_ = 0;    // sent on the track, every source
  uint32_t octets_ = 0;
  uint32_t packets_before_ = 0;  // sent before the current source
  uint32_t octets_before_ = 0;
  rtp_source_kind kind_;
};
