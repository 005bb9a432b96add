// Sender reports get the RTP time the track's packets name at their wall time.
#include "servers/rtsp/sender_report_time.h"

namespace {

constexpr int64_t window_us = 1000000;
constexpr uint8_t rtcp_sender_report = 200;
constexpr int64_t ntp_unix_offset_s = 2208988800LL;  // 1900 to 1970

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A monotonic time on the RTP clock (wrapping as RTP times do).
uint32_t on_clock(int64_t us, uint32_t clock_rate) {
  // Whole seconds and the rest apart, so the product never overflows.
  const int64_t seconds = us / 1000000, rest = us % 1000000;
  return uint32_t(seconds * clock_rate + rest * clock_rate / 1000000);
}

}  // namespace

void sender_report_time::note_packet(const uint8_t* packet, size_t length, int64_t now_us, uint32_t clock_rate) {
  if (length < 12) return;
  if (clock_rate != clock_rate_) {
    leads_.clear();
    clock_rate_ = clock_rate;
  }
  if (!clock_rate) return;
  const lead next{now_us, be32(packet + 4) - on_clock(now_us, clock_rate)};
  // A packet less delayed than those before it names the time better from now on.
  while (!leads_.empty() && int32_t(next.value - leads_.back().value) >= 0) leads_.pop_back();
  leads_.push_back(next);
  while (leads_.size() > 1 && leads_.front().sent_us < now_us - window_us) leads_.pop_front();
}

bool sender_report_time::place(uint8_t* packet, size_t length, int64_t now_us, int64_t realtime_us) const {
  if (length < 2 || packet[1] != rtcp_sender_report) return true;
  if (length < 20 || leads_.empty()) return false;
  // The report's wall time, as the monotonic time of that instant.
  const int64_t ntp_us = (int64_t(be32(packet + 8)) - ntp_unix_offset_s) * 1000000 +
                         int64_t((uint64_t(be32(packet + 12)) * 1000000) >> 32);
  const int64_t at_us = now_us - (realtime_us - ntp_us);
  const uint32_t t = leads_.front().value + on_clock(at_us, clock_rate_);
  packet[16] = uint8_t(t >> 24);
  packet[17] = uint8_t(t >> 16);
  packet[18] = uint8_t(t >> 8);
  packet[19] = uint8_t(t);
  return true;
}
