// A sender report leaving a track gets the RTP time its packets name at the
// report's wall time.
#include "servers/rtsp/sender_report_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

constexpr int64_t unix_to_ntp_s = 2208988800LL;

// A report built at wall time realtime_us, its RTP time as the source put it.
std::vector<uint8_t> sender_report(int64_t realtime_us, uint32_t timestamp) {
  std::vector<uint8_t> r(28, 0);
  r[0] = 0x80;
  r[1] = 200;
  r[3] = 6;
  put32(&r[8], uint32_t(realtime_us / 1000000 + unix_to_ntp_s));
  put32(&r[12], uint32_t(((realtime_us % 1000000) << 32) / 1000000));
  put32(&r[16], timestamp);
  return r;
}

// Packets of a picture every 33 ms, each naming the instant (90 kHz capture
// clock) of the picture it carries, then a report built at `built` that
// leaves later, after a queue. Its RTP time is the one the packets name at
// `built`, counted from the last packet's pair of RTP time and instant.
TEST(sender_report_time, a_report_names_the_time_the_packets_name_at_its_wall_time) {
  struct row {
    const char* what;
    uint32_t clock;
    uint32_t base;   // the packets' RTP time at t0
    int64_t t0;      // capture clock
    int64_t built;   // the report's wall time, past the last packet's instant
    int64_t queue;   // from the report's wall time to when it passes
    uint32_t moved;  // the last packet's time placed this much past its instant
  };
  const row rows[] = {
      {"pictures", 90000, 1000, 450000, 450, 0, 0},
      {"sound, its times wrapping", 48000, 0xfffff000u, 450000, 450, 270, 0},
      {"a box up for ten days", 90000, 123456789, 90000LL * 864000, 450, 135, 0},
      {"a report built before the last packet's instant", 48000, 5000, 450000, -2700, 5400, 0},
      {"the last packet placed a frame on", 90000, 1000, 450000, 450, 0, 3000},
  };
  const int64_t wall_offset = 1765000000LL * 1000000 - 77;  // realtime = capture clock (as us) + this
  auto wall = [&](int64_t ticks) { return ticks * 1000000 / 90000 + wall_offset; };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto rtp_at = [&](int64_t t) { return r.base + uint32_t((t - r.t0) * r.clock / 90000); };
    sender_report_time time;
    int64_t t = r.t0;
    const int pictures = 60;
    for (int i = 0; i < pictures; ++i, t += 3000) {
      uint8_t packet[12] = {0x80, 96};
      put32(packet + 4, rtp_at(t) + (i == pictures - 1 ? r.moved : 0));
      time.note_packet(packet, sizeof packet, t, r.clock, uint32_t(i + 1), 0);
    }
    const int64_t built = t - 3000 + r.built;
    std::vector<uint8_t> report = sender_report(wall(built), 42);
    EXPECT_TRUE(time.place(report, built + r.queue, wall(built + r.queue), "cname"));
    const int32_t off = int32_t(get32(&report[16]) - r.moved - rtp_at(built));
    EXPECT_LE(std::abs(off), 1) << off << " ticks off";
  }
}

// A report no packet can place (none yet, or the track's clock unknown) is
// not to be sent: the time its source gave it counts from the output's
// header, a second off. Another RTCP packet passes unchanged; a track whose
// packets stop goes on from the last it knew.
TEST(sender_report_time, reports_are_placed_only_from_known_packets) {
  sender_report_time time;
  const int64_t wall = 1765000000LL * 1000000;
  std::vector<uint8_t> report = sender_report(wall, 42);
  std::vector<uint8_t> made;
  EXPECT_FALSE(time.place(report, 630000, wall, "c")) << "before any packet";
  EXPECT_FALSE(time.report_now(630000, wall, "c", made)) << "before any packet";

  uint8_t packet[12] = {0x80, 96};
  put32(packet + 4, 9000);
  time.note_packet(packet, sizeof packet, 90000, 0, 1, 0);
  EXPECT_FALSE(time.place(report, 630000, wall, "c")) << "no clock";
  EXPECT_FALSE(time.report_now(630000, wall, "c", made)) << "no clock";

  time.note_packet(packet, sizeof packet, 90000, 90000, 1, 0);
  std::vector<uint8_t> receiver_report = report;
  receiver_report[1] = 201;
  EXPECT_TRUE(time.place(receiver_report, 630000, wall, "c"));
  EXPECT_EQ(receiver_report.size(), 28u) << "left as it was";
  EXPECT_EQ(get32(&receiver_report[16]), 42u);

  // Six seconds after the only packet.
  EXPECT_TRUE(time.place(report, 630000, wall, "c"));
  EXPECT_EQ(get32(&report[16]), 9000u + 6 * 90000);
}

// The source description that follows a report: its items as (type, text),
// for the SSRC it names; empty when the compound holds none.
struct described {
  uint32_t ssrc = 0;
  std::vector<std::pair<int, std::string>> items;
};
described description_in(const std::vector<uint8_t>& compound) {
  described d;
  size_t at = 0;
  while (at + 8 <= compound.size()) {
    const size_t size = (size_t(compound[at + 2]) << 8 | compound[at + 3]) * 4 + 4;
    if (at + size > compound.size()) break;
    if (compound[at + 1] == 202 && (compound[at] & 0x1f) == 1) {
      d.ssrc = get32(&compound[at + 4]);
      for (size_t i = at + 8; i + 2 <= at + size && compound[i] != 0; i += 2 + compound[i + 1])
        d.items.emplace_back(compound[i], std::string(compound.begin() + long(i) + 2,
                                                      compound.begin() + long(i) + 2 + compound[i + 1]));
      EXPECT_EQ(size % 4, 0u);
    }
    at += size;
  }
  EXPECT_EQ(at, compound.size()) << "the compound's lengths add up to it";
  return d;
}

// A player that begins to get a track's packets before its output sent a
// report gets one all the same, made from the last packet: its SSRC, the
// RTP time it names at the report's wall time, the track's counts as they
// stand. Each report, made here or the output's, names the stream's CNAME,
// in place of any description the output gave.
TEST(sender_report_time, a_report_made_at_any_moment_from_the_last_packet_names_the_stream) {
  sender_report_time time;
  const int64_t wall_offset = 1765000000LL * 1000000;
  auto wall = [&](int64_t ticks) { return ticks * 1000000 / 90000 + wall_offset; };
  uint8_t packet[12] = {0x80, 97, 0, 7};
  put32(packet + 4, 5000);
  put32(packet + 8, 0x12345678);
  time.note_packet(packet, sizeof packet, 90000, 48000, 3, 900);

  std::vector<uint8_t> made;
  ASSERT_TRUE(time.report_now(90000 + 4500, wall(90000 + 4500), "stream-0", made));
  ASSERT_GE(made.size(), 28u);
  EXPECT_EQ(made[0], 0x80);
  EXPECT_EQ(made[1], 200);
  EXPECT_EQ(get32(&made[4]), 0x12345678u);
  const int64_t ntp_us = (int64_t(get32(&made[8])) - unix_to_ntp_s) * 1000000 +
                         int64_t((uint64_t(get32(&made[12])) * 1000000) >> 32);
  EXPECT_NEAR(double(ntp_us), double(wall(90000 + 4500)), 1);
  EXPECT_NEAR(double(get32(&made[16])), 5000 + 2400, 1) << "50 ms on at 48 kHz";
  EXPECT_EQ(get32(&made[20]), 3u) << "packets";
  EXPECT_EQ(get32(&made[24]), 900u) << "octets";
  described d = description_in(made);
  EXPECT_EQ(d.ssrc, 0x12345678u);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0], std::make_pair(1, std::string("stream-0")));

  // The output's report, with a description of its own, and a goodbye.
  std::vector<uint8_t> report = sender_report(wall(90000), 42);
  put32(&report[4], 0x12345678);
  const uint8_t own[] = {0x81, 202, 0, 2, 0x12, 0x34, 0x56, 0x78, 1, 1, 'x', 0};
  const uint8_t bye[] = {0x81, 203, 0, 1, 0x12, 0x34, 0x56, 0x78};
  report.insert(report.end(), std::begin(own), std::end(own));
  report.insert(report.end(), std::begin(bye), std::end(bye));
  ASSERT_TRUE(time.place(report, 90000, wall(90000), "stream-0"));
  EXPECT_EQ(get32(&report[16]), 5000u);
  d = description_in(report);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0], std::make_pair(1, std::string("stream-0")));
  ASSERT_GE(report.size(), 8u);
  EXPECT_EQ(report[report.size() - 7], 203) << "the goodbye stays last";

  // A bare report gets the description too.
  std::vector<uint8_t> bare = sender_report(wall(90000), 42);
  ASSERT_TRUE(time.place(bare, 90000, wall(90000), "a-name-of-six"));
  d = description_in(bare);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].second, "a-name-of-six");
}

}  // namespace
