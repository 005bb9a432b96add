// Sender reports get the RTP time the track's packets name at their wall
// time, and the stream's CNAME.
#include "servers/rtsp/sender_report_time.h"

#include <algorithm>
#include <random>

#include "core/big_endian.h"
#include "core/rescale_time.h"

namespace {

constexpr uint8_t rtcp_sender_report = 200;
constexpr uint8_t rtcp_source_description = 202;
constexpr uint8_t sdes_cname = 1;
constexpr size_t sender_report_size = 28;
constexpr int64_t ntp_unix_offset_s = 2208988800LL;  // 1900 to 1970
constexpr int64_t capture_clock = 90000;
constexpr int64_t us_per_s = 1000000;

// A span on the capture clock (either sign) as ticks of the RTP clock,
// wrapping as RTP times do.
uint32_t on_clock(int64_t ticks, uint32_t clock_rate) { return uint32_t(rescale_time(ticks, clock_rate, capture_clock)); }

// A source description of one source: its CNAME, the end of its items, and
// the zeros that end the packet on a 32-bit word.
void append_cname(std::vector<uint8_t>& out, uint32_t ssrc, const std::string& cname) {
  const size_t length = std::min<size_t>(cname.size(), 255);
  const size_t chunk = (4 + 2 + length + 1 + 3) / 4 * 4;  // SSRC, item head, text, end
  const size_t at = out.size();
  out.resize(at + 4 + chunk, 0);
  uint8_t* p = out.data() + at;
  p[0] = 0x81;  // version 2, one chunk
  p[1] = rtcp_source_description;
  put16(p + 2, uint16_t((4 + chunk) / 4 - 1));
  put32(p + 4, ssrc);
  p[8] = sdes_cname;
  p[9] = uint8_t(length);
  std::copy(cname.begin(), cname.begin() + long(length), p + 10);
}

}  // namespace

std::string random_cname() {
  // 96 random bits as hex, as a short-term CNAME is made.
  std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 3; ++i) {
    uint32_t v = random();
    for (int k = 0; k < 8; ++k, v >>= 4) out.push_back(digits[v & 0xf]);
  }
  return out;
}

void sender_report_time::note_packet(const uint8_t* packet, size_t length, int64_t instant, uint32_t clock_rate,
                                     uint32_t packets, uint32_t octets) {
  if (length < 12) return;
  clock_rate_ = clock_rate;
  known_ = clock_rate != 0;
  ssrc_ = be32(packet + 8);
  rtp_ = be32(packet + 4);
  instant_ = instant;
  packets_ = packets;
  octets_ = octets;
}

bool sender_report_time::place(std::vector<uint8_t>& packet, int64_t now, int64_t realtime_us,
                               const std::string& cname) const {
  if (packet.size() < 2 || packet[1] != rtcp_sender_report) return true;
  if (packet.size() < 20 || !known_) return false;
  place_time(packet.data(), now, realtime_us);
  // The report and what follows it but source descriptions, with the
  // stream's own right after the report.
  std::vector<uint8_t> out;
  out.reserve(packet.size() + 32);
  size_t at = 0;
  while (at + 4 <= packet.size()) {
    const size_t size = (size_t(be16(packet.data() + at + 2)) + 1) * 4;
    if (at + size > packet.size()) break;
    if (packet[at + 1] != rtcp_source_description) out.insert(out.end(), packet.begin() + long(at), packet.begin() + long(at + size));
    if (at == 0) append_cname(out, be32(packet.data() + 4), cname);
    at += size;
  }
  if (out.empty()) return false;  // a report whose length does not fit it
  packet = std::move(out);
  return true;
}

bool sender_report_time::report_now(int64_t now, int64_t realtime_us, const std::string& cname,
                                    std::vector<uint8_t>& out) const {
  if (!known_) return false;
  out.assign(sender_report_size, 0);
  uint8_t* p = out.data();
  p[0] = 0x80;  // version 2, no report blocks
  p[1] = rtcp_sender_report;
  put16(p + 2, uint16_t(sender_report_size / 4 - 1));
  put32(p + 4, ssrc_);
  // NTP: seconds since 1900 and their fraction in 2^-32 s.
  put32(p + 8, uint32_t(realtime_us / us_per_s + ntp_unix_offset_s));
  put32(p + 12, uint32_t((uint64_t(realtime_us % us_per_s) << 32) / us_per_s));
  put32(p + 20, packets_);
  put32(p + 24, octets_);
  place_time(p, now, realtime_us);
  append_cname(out, ssrc_, cname);
  return true;
}

void sender_report_time::place_time(uint8_t* packet, int64_t now, int64_t realtime_us) const {
  // The report's wall time, as the capture-clock time of that instant.
  const int64_t ntp_us = (int64_t(be32(packet + 8)) - ntp_unix_offset_s) * us_per_s +
                         int64_t((uint64_t(be32(packet + 12)) * us_per_s) >> 32);
  const int64_t at = now - rescale_time(realtime_us - ntp_us, capture_clock, us_per_s);
  put32(packet + 16, rtp_ + on_clock(at - instant_, clock_rate_));
}
