// One continuous RTP source per track across reopened outputs.
#include "servers/rtsp/rtp_splice.h"

#include <cctype>
#include <cstring>

#include "core/big_endian.h"
#include "core/rescale_time.h"

namespace {

constexpr size_t rtp_header = 12;
constexpr uint32_t fallback_clock = 90000;
constexpr int64_t capture_clock = 90000;  // the instants' ticks per second
// A track whose times have not stepped yet takes its frames to last a 25th
// of a second.
constexpr uint32_t unstepped_frames_per_second = 25;

// The shortest picture the box makes: its highest capture rate.
constexpr uint32_t most_pictures_per_second = 200;
// A sound packet of the encodings that carry no fixed frame lasts at least
// this (G.711 and G.722 carry 20 ms).
constexpr uint32_t sound_packets_per_second = 50;

// Sender report, receiver report, source description, goodbye: packets whose
// first word after the header is the sender's SSRC.
bool names_sender(uint8_t type) { return type >= 200 && type <= 203; }

bool encoding_is(const std::string& encoding, const char* name) {
  size_t n = std::strlen(name);
  if (encoding.size() < n || (encoding.size() > n && encoding[n] != '/')) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(encoding[i])) != name[i]) return false;
  return true;
}

// The shortest frame a track of this encoding can carry, on its clock: the
// frame of samples of a sound encoding, else the shortest picture.
uint32_t least_frame(const std::string& encoding, uint32_t clock) {
  if (encoding_is(encoding, "MPEG4-GENERIC") || encoding_is(encoding, "MP4A-LATM")) return 1024;
  for (const char* sound : {"PCMA", "PCMU", "G722", "L16", "OPUS"})
    if (encoding_is(encoding, sound)) return clock / sound_packets_per_second;
  return clock / most_pictures_per_second;
}

}  // namespace

void rtp_splice::start_source(uint32_t ssrc, uint16_t seq, uint32_t timestamp, int64_t instant,
                              const rtp_source_kind& kind, bool other_kind) {
  source_ = ssrc;
  packets_before_ = packets_;
  octets_before_ = octets_;
  if (!started_ || other_kind) {
    // The first source, or one of another kind: its numbers pass as they are,
    // and the counts its reports give start from nothing, as its SSRC is new.
    started_ = true;
    ssrc_ = ssrc;
    seq_offset_ = 0;
    timestamp_offset_ = 0;
    packets_ = packets_before_ = 0;
    octets_ = octets_before_ = 0;
    frame_ = source_frame_ = 0;
  } else {
    uint32_t clock = kind.clock_rate != 0 ? kind.clock_rate : kind_.clock_rate != 0 ? kind_.clock_rate : fallback_clock;
    int64_t ticks = rescale_time(instant - last_instant_, clock, capture_clock);
    // Never within the last frame sent: a new source whose first instant is
    // not a frame past the last one's would overlap it, and a player that
    // reads the times in milliseconds would stamp the two alike.
    const int64_t frame = frame_ != 0 ? frame_ : clock / unstepped_frames_per_second;
    if (ticks < frame) ticks = frame;
    seq_offset_ = uint16_t(last_seq_ + 1 - seq);
    timestamp_offset_ = uint32_t(last_timestamp_ + uint32_t(ticks) - timestamp);
  }
  source_frame_ = 0;
  if (!kind.encoding.empty()) kind_.encoding = kind.encoding;
  if (kind.clock_rate != 0) kind_.clock_rate = kind.clock_rate;
}

rtp_splice::verdict rtp_splice::take(uint8_t* packet, size_t length, bool is_rtcp, int64_t instant,
                                     const std::function<rtp_source_kind()>& describe) {
  if (is_rtcp) {
    if (length < 8) return send;
    // The outputs send a report just before their first packet: until then
    // nothing tells where its source's times lie.
    if (!started_ || be32(packet + 4) != source_) return drop;
    rewrite_report(packet, length);
    return send;
  }
  if (length < rtp_header || (packet[0] >> 6) != 2) return send;
  uint32_t ssrc = be32(packet + 8);
  verdict result = send;
  const bool same_source = started_ && ssrc == source_;
  if (!same_source) {
    rtp_source_kind kind = describe();
    // A source that is not described is taken to carry on what the last one did.
    bool other_kind = started_ && !kind.encoding.empty() && !kind_.encoding.empty() && kind.encoding != kind_.encoding;
    if (other_kind) result = started_over;
    start_source(ssrc, be16(packet + 2), be32(packet + 4), instant, kind, other_kind);
  }
  uint16_t seq = uint16_t(be16(packet + 2) + seq_offset_);
  uint32_t timestamp = be32(packet + 4) + timestamp_offset_;
  put16(packet + 2, seq);
  put32(packet + 4, timestamp);
  put32(packet + 8, ssrc_);
  // A frame lasts as long as the shortest step of the source's times: a gap
  // (a stalled encoder, a lost signal) makes one step long, never the frame;
  // a step shorter than any frame of what the track carries (a jittering
  // capture stamp, a repeated picture stamped a moment later, an encoder
  // that restarts its times a tick on) is no frame either.
  const int32_t step = int32_t(timestamp - last_timestamp_);
  const uint32_t clock = kind_.clock_rate != 0 ? kind_.clock_rate : fallback_clock;
  if (same_source && step > 0 && uint32_t(step) >= least_frame(kind_.encoding, clock) &&
      (source_frame_ == 0 || uint32_t(step) < source_frame_))
    frame_ = source_frame_ = uint32_t(step);
  last_seq_ = seq;
  last_timestamp_ = timestamp;
  last_instant_ = instant;
  size_t header = rtp_header + 4 * size_t(packet[0] & 0x0f);
  ++packets_;
  if (length > header) octets_ += uint32_t(length - header);
  return result;
}

void rtp_splice::rewrite_report(uint8_t* packet, size_t length) const {
  size_t at = 0;
  while (at + 8 <= length) {
    uint8_t* p = packet + at;
    size_t size = (size_t(be16(p + 2)) + 1) * 4;
    if (at + size > length) break;
    if (names_sender(p[1]) && be32(p + 4) == source_) put32(p + 4, ssrc_);
    if (p[1] == 200 && size >= 28) {
      put32(p + 16, be32(p + 16) + timestamp_offset_);
      put32(p + 20, be32(p + 20) + packets_before_);
      put32(p + 24, be32(p + 24) + octets_before_);
    }
    at += size;
  }
}
