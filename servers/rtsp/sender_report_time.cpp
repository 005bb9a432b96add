// Sender reports get the RTP time the track's packets name at their wall time.
#include "servers/rtsp/sender_report_time.h"

namespace {

constexpr uint8_t rtcp_sender_report = 200;
constexpr int64_t ntp_unix_offset_s = 2208988800LL;  // 1900 to 1970
constexpr int64_t capture_clock = 90000;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A span on the capture clock (either sign) as ticks of the RTP clock,
// wrapping as RTP times do.
uint32_t on_clock(int64_t ticks, uint32_t clock_rate) {
  // Whole seconds and the rest apart, so the product never overflows.
  const int64_t seconds = ticks / capture_clock, rest = ticks % capture_clock;
  return uint32_t(seconds * clock_rate + rest * clock_rate / capture_clock);
}

}  // namespace

void sender_report_time::note_packet(const uint8_t* packet, size_t length, int64_t instant, uint32_t clock_rate) {
  if (length < 12) return;
  clock_rate_ = clock_rate;
  known_ = clock_rate != 0;
  rtp_ = be32(packet + 4);
  instant_ = instant;
}

bool sender_report_time::place(uint8_t* packet, size_t length, int64_t now, int64_t realtime_us) const {
  if (length < 2 || packet[1] != rtcp_sender_report) return true;
  if (length < 20 || !known_) return false;
  // The report's wall time, as the capture-clock time of that instant.
  const int64_t ntp_us = (int64_t(be32(packet + 8)) - ntp_unix_offset_s) * 1000000 +
                         int64_t((uint64_t(be32(packet + 12)) * 1000000) >> 32);
  const int64_t ago_us = realtime_us - ntp_us;
  const int64_t at = now - (ago_us / 1000000 * capture_clock + ago_us % 1000000 * capture_clock / 1000000);
  const uint32_t t = rtp_ + on_clock(at - instant_, clock_rate_);
  packet[16] = uint8_t(t >> 24);
  packet[17] = uint8_t(t >> 16);
  packet[18] = uint8_t(t >> 8);
  packet[19] = uint8_t(t);
  return true;
}
