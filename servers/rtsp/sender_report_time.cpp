// Sender reports get the RTP time the track's packets name at their wall time.
#include "servers/rtsp/sender_report_time.h"

namespace {

constexpr uint8_t rtcp_sender_report = 200;
constexpr int64_t ntp_unix_offset_s = 2208988800LL;  // 1900 to 1970
constexpr int64_t capture_clock = 90000;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A capture-clock time on the RTP clock (wrapping as RTP times do).
uint32_t on_clock(int64_t ticks, uint32_t clock_rate) {
  // Whole seconds and the rest apart, so the product never overflows.
  const int64_t seconds = ticks / capture_clock, rest = ticks % capture_clock;
  return uint32_t(seconds * clock_rate + rest * clock_rate / capture_clock);
}

}  // namespace

void sender_report_time::note_packet(const uint8_t* packet, size_t length, int64_t now, uint32_t clock_rate) {
  if (length < 12) return;
  if (clock_rate != clock_rate_) {
    known_ = false;
    clock_rate_ = clock_rate;
  }
  if (!clock_rate) return;
  const uint32_t lead = be32(packet + 4) - on_clock(now, clock_rate);
  // A packet less delayed than any before names the time from now on.
  if (!known_ || int32_t(lead - lead_) > 0) {
    known_ = true;
    lead_ = lead;
  }
}

bool sender_report_time::place(uint8_t* packet, size_t length, int64_t now, int64_t realtime_us) const {
  if (length < 2 || packet[1] != rtcp_sender_report) return true;
  if (length < 20 || !known_) return false;
  // The report's wall time, as the capture-clock time of that instant.
  const int64_t ntp_us = (int64_t(be32(packet + 8)) - ntp_unix_offset_s) * 1000000 +
                         int64_t((uint64_t(be32(packet + 12)) * 1000000) >> 32);
  const int64_t ago_us = realtime_us - ntp_us;
  const int64_t at = now - (ago_us / 1000000 * capture_clock + ago_us % 1000000 * capture_clock / 1000000);
  const uint32_t t = lead_ + on_clock(at, clock_rate_);
  packet[16] = uint8_t(t >> 24);
  packet[17] = uint8_t(t >> 16);
  packet[18] = uint8_t(t >> 8);
  packet[19] = uint8_t(t);
  return true;
}
