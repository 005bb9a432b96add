// The capture instant each packet of an RTP output names.
//
// libavformat's RTP muxer stamps a packet with a random base of its own plus
// the stream time of the frame it carries, and some packetizers send a frame
// only while the next one is written (AAC waits to see whether the next frame
// fits beside it; the last one is never sent). So a packet's instant is read
// from its own RTP time: the first RTP packet an output sends carries the
// first frame written to it, and that pair ties the output's RTP clock to the
// capture clock (the 90 kHz timer the frames are stamped on).
#pragma once
#include <cstddef>
#include <cstdint>

class rtp_instants {
 public:
  // Before the first frame goes to the muxer: its instant (90 kHz) and the
  // stream's RTP clock (ticks per second). Later calls change nothing.
  void first_frame(int64_t instant, uint32_t clock_rate);
  // The instant (90 kHz) an RTP packet's time names; for an RTCP packet the
  // last one named (the first frame's before any).
  int64_t of(const uint8_t* packet, size_t length);

 private:
  bool has_first_ = false;
  bool anchored_ = false;
  int64_t first_instant_ = 0;
  uint32_t clock_rate_ = 0;
  uint32_t last_rtp_ = 0;
  int64_t ticks_ = 0;  // RTP ticks from the first packet to the last, unwrapped
  int64_t last_ = 0;
};
