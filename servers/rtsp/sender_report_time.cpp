// Sender reports get the RTP time the track's packets name at their wall time.
#include "servers/rtsp/sender_report_time.h"

#include "core/big_endian.h"

namespace {

constexpr uint8_t rtcp_sender_report = 200;
constexpr int64_t ntp_unix_offset_s = 2208988800LL;  // 1900 to 1970
constexpr int64_t capture_clock = 90000;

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

bool sender_report_time::place(uint8_t* packet, size_t length, int64_t now, int64_t realtime_us) {
  if (length < 2 || packet[1] != rtcp_sender_report) return true;
  if (length < 20 || !known_) return false;
  place_time(packet, now, realtime_us);
  last_report_.assign(packet, packet + length);
  return true;
}

bool sender_report_time::report_now(int64_t now, int64_t realtime_us, std::vector<uint8_t>& out) const {
  if (last_report_.empty() || !known_) return false;
  out = last_report_;
  // NTP: seconds since 1900 and their fraction in 2^-32 s.
  const int64_t seconds = realtime_us / 1000000 + ntp_unix_offset_s;
  const uint32_t fraction = uint32_t((uint64_t(realtime_us % 1000000) << 32) / 1000000);
  put32(out.data() + 8, uint32_t(seconds));
  put32(out.data() + 12, fraction);
  place_time(out.data(), now, realtime_us);
  return true;
}

void sender_report_time::place_time(uint8_t* packet, int64_t now, int64_t realtime_us) const {
  // The report's wall time, as the capture-clock time of that instant.
  const int64_t ntp_us = (int64_t(be32(packet + 8)) - ntp_unix_offset_s) * 1000000 +
                         int64_t((uint64_t(be32(packet + 12)) * 1000000) >> 32);
  const int64_t ago_us = realtime_us - ntp_us;
  const int64_t at = now - (ago_us / 1000000 * capture_clock + ago_us % 1000000 * capture_clock / 1000000);
  const uint32_t t = rtp_ + on_clock(at - instant_, clock_rate_);
  put32(packet + 16, t);
}
