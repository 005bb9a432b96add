// Which tables the muxer sends, when, and with what contents: the first
// sections, the SDT names and the time-and-date table on PID 0x14.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "outputs/mpegts/ts_format.h"
#include "outputs/mpegts/ts_tables.h"
#include "platform/clock.h"
#include "tests/mpegts/ts_test_util.h"

using namespace tstest;

namespace {

// Pins the process time zone for one test.
class pinned_tz {
 public:
  explicit pinned_tz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~pinned_tz() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

mux_setup ts_output_setup(const std::string& time_zone) {
  mux_setup s;
  s.streams.push_back({AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0x100, {}, 0, 0, 0});
  s.streams.push_back({AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 0x101, aac_config(), 48000, 2, 1024});
  s.max_delay = 300000;
  s.options = {{"time_zone", time_zone}};
  s.metadata = {{"service_name", "Caméra 1"}, {"service_provider", "Varn"}};
  return s;
}

constexpr int64_t jan_1_2024 = 1704067200;  // 2024-01-01 00:00:00 UTC

}  // namespace

TEST(ts_tables_in_stream, time_and_date_table_follows_zone_and_option) {
  struct row {
    const char* tz;
    const char* zone;
    bool sent;
    int mjd;
    uint8_t h, m, s;
  };
  const row rows[] = {
      {"UTC0", "0", true, 60310, 0x00, 0x00, 0x00},
      {"UTC0", "5", true, 60310, 0x05, 0x00, 0x00},
      {"UTC0", "12", true, 60310, 0x12, 0x00, 0x00},
      {"UTC0", "-12", true, 60309, 0x12, 0x00, 0x00},
      {"XXX-2", "0", true, 60310, 0x02, 0x00, 0x00},  // the box's own zone applies on top
      {"XXX+3", "1", true, 60309, 0x22, 0x00, 0x00},
      {"UTC0", "13", false, 0, 0, 0, 0},
      {"UTC0", "23", false, 0, 0, 0, 0},
      {"UTC0", "24", false, 0, 0, 0, 0},
  };
  platform::manual_clock clock((jan_1_2024)*1000000);
  platform::set_clock(&clock);
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("TZ=") + r.tz + " time_zone=" + r.zone);
    pinned_tz tz(r.tz);
    const mux_result out = mux(own_mpegts_format(), ts_output_setup(r.zone), av_packets(50, true));
    ASSERT_GE(out.header, 0);
    const auto pkts = walk(out.bytes);
    const auto tdts = sections(pkts, 0x14);
    if (!r.sent) {
      EXPECT_TRUE(tdts.empty());
      continue;
    }
    // 2 s of video at 25 fps: the table goes out with about every frame,
    // never twice within 40 ms of PCR time.
    EXPECT_GE(tdts.size(), 45u);
    EXPECT_LE(tdts.size(), 51u);
    const std::vector<uint8_t>& t = tdts.front();
    ASSERT_EQ(t.size(), 12u);
    EXPECT_EQ(t[0], 0x70);
    EXPECT_EQ(t[1], 0xB0);
    EXPECT_EQ(t[2], 9);
    EXPECT_EQ(t[3] << 8 | t[4], r.mjd);
    EXPECT_EQ(t[5], r.h);
    EXPECT_EQ(t[6], r.m);
    EXPECT_EQ(t[7], r.s);
    EXPECT_EQ(mpegts::section_crc(t.data(), t.size()), 0u);
  }
  platform::set_clock(nullptr);
}

TEST(ts_tables_in_stream, stream_opens_with_tables_and_counters_at_zero) {
  const mux_result out = mux(own_mpegts_format(), ts_output_setup("0"), av_packets(5, true));
  ASSERT_GE(out.header, 0);
  const auto pkts = walk(out.bytes);
  ASSERT_GE(pkts.size(), 5u);
  // SDT, PAT, PMT, then the time-and-date table, before any elementary data.
  EXPECT_EQ(pkts[0].pid, 0x11);
  EXPECT_EQ(pkts[1].pid, 0x00);
  EXPECT_EQ(pkts[2].pid, 0x1000);
  EXPECT_EQ(pkts[3].pid, 0x14);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(pkts[i].pusi);
    EXPECT_EQ(pkts[i].cc, 0) << "pid " << pkts[i].pid;
  }
}

TEST(ts_tables_in_stream, sdt_names_and_pmt_streams) {
  const mux_result out = mux(own_mpegts_format(), ts_output_setup("23"), av_packets(5, true));
  const auto pkts = walk(out.bytes);
  const auto sdt = sections(pkts, 0x11);
  ASSERT_FALSE(sdt.empty());
  const std::vector<uint8_t>& s = sdt.front();
  EXPECT_EQ(s[0], 0x42);
  // service descriptor: type 1, provider "Varn", name "Caméra 1" as UTF-8 with table byte 0x15
  const std::vector<uint8_t> desc = hex("48 11 01 04 5661726E 0A 15 43616DC3A9726120 31");
  EXPECT_NE(std::search(s.begin(), s.end(), desc.begin(), desc.end()), s.end());
  const auto pmt = sections(pkts, 0x1000);
  ASSERT_FALSE(pmt.empty());
  EXPECT_EQ(std::vector<uint8_t>(pmt.front().begin() + 8, pmt.front().end() - 4),
            hex("E100 F000 1B E100 F000 0F E101 F000"));
}

TEST(ts_tables_in_stream, tables_repeat_at_their_periods) {
  mux_setup s = ts_output_setup("23");
  s.options.push_back({"sdt_period", "0.2"});
  const mux_result out = mux(own_mpegts_format(), s, av_packets(50, false));
  const auto pkts = walk(out.bytes);
  // 2 s of PCR time in 40 ms steps: PAT every 120 ms (first step at or past
  // 0.1 s), SDT every 240 ms; key pictures force a PAT.
  const size_t pats = sections(pkts, 0).size();
  const size_t sdts = sections(pkts, 0x11).size();
  EXPECT_GE(pats, 17u);
  EXPECT_LE(pats, 23u);
  EXPECT_GE(sdts, 8u);
  EXPECT_LE(sdts, 11u);
}

TEST(ts_tables_in_stream, time_and_date_table_keeps_its_interval_at_a_fixed_rate) {
  // At 1 Mbit/s a picture spans many packets, so the table falls due in the
  // middle of pictures and of the padding between them; each one must go out
  // with the first packet whose PCR time is 40 ms past the previous one's.
  mux_setup s = ts_output_setup("0");
  s.max_delay = 2000000;
  s.options.push_back({"muxrate", "1000000"});
  const mux_result out = mux(own_mpegts_format(), s, av_packets(50, true));
  ASSERT_GE(out.header, 0);
  const auto pkts = walk(out.bytes);
  // PCR time of a packet at this rate: 27 MHz ticks per byte, from its last byte.
  const auto time_of = [](size_t index) { return (static_cast<int64_t>(index) * 188 + 11) * 8 * 27; };
  const int64_t packet_time = 188 * 8 * 27;
  std::vector<size_t> tdt;
  for (const ts_packet& p : pkts)
    if (p.pid == 0x14) tdt.push_back(p.index);
  ASSERT_GE(tdt.size(), 40u);
  size_t inside_pictures = 0;
  for (size_t i = 1; i < tdt.size(); ++i) {
    SCOPED_TRACE("table " + std::to_string(i));
    // The tables sent in the same turn (SDT, PAT, PMT) sit just before it.
    size_t turn = tdt[i];
    while (turn > 0 && (pkts[turn - 1].pid == 0x11 || pkts[turn - 1].pid == 0 || pkts[turn - 1].pid == 0x1000)) --turn;
    size_t prev = tdt[i - 1];
    while (prev > 0 && (pkts[prev - 1].pid == 0x11 || pkts[prev - 1].pid == 0 || pkts[prev - 1].pid == 0x1000)) --prev;
    // PCR-only packets are not preceded by a schedule turn, so the table may
    // come a few packets after the first one due, never a picture later.
    EXPECT_GE(time_of(turn) - time_of(prev), 1080000);
    EXPECT_LT(time_of(turn) - time_of(prev), 1080000 + 4 * packet_time);
    if (turn > 0 && tdt[i] + 1 < pkts.size() && pkts[turn - 1].pid == 0x100 && pkts[tdt[i] + 1].pid == 0x100 &&
        !pkts[tdt[i] + 1].pusi)
      ++inside_pictures;
  }
  EXPECT_GT(inside_pictures, 0u);
}
