// An RTP output's packets read back as instants on the capture clock.
#include "outputs/rtp_instants.h"

#include "core/big_endian.h"
#include "core/rescale_time.h"

namespace {

constexpr int64_t capture_clock = 90000;

// RTCP packet types (sender report to application) sit where RTP keeps its
// marker bit and payload type; RTP leaves the payload types that would meet
// them unused.
bool is_rtcp(const uint8_t* p) { return p[1] >= 200 && p[1] <= 204; }

}  // namespace

void rtp_instants::first_frame(int64_t instant, uint32_t clock_rate) {
  if (has_first_) return;
  has_first_ = true;
  first_instant_ = last_ = instant;
  clock_rate_ = clock_rate != 0 ? clock_rate : uint32_t(capture_clock);
}

int64_t rtp_instants::of(const uint8_t* packet, size_t length) {
  if (!has_first_ || length < 12 || (packet[0] >> 6) != 2 || is_rtcp(packet)) return last_;
  const uint32_t rtp = be32(packet + 4);
  if (!anchored_) {
    anchored_ = true;
  } else {
    // A packet's time lies within 2^31 ticks of the last one's (hours).
    ticks_ += int32_t(rtp - last_rtp_);
  }
  last_rtp_ = rtp;
  last_ = first_instant_ + rescale_time(ticks_, capture_clock, clock_rate_);
  return last_;
}
