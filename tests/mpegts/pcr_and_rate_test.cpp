// PCR placement, continuity counters and the fixed mux rate held with
// padding, measured over the written bytes against the PCR clock.
#include <gtest/gtest.h>

#include <map>

#include "outputs/mpegts/ts_format.h"
#include "tests/mpegts/ts_test_util.h"

using namespace tstest;

namespace {

mux_setup av_setup(int64_t max_delay, std::vector<std::pair<std::string, std::string>> options) {
  mux_setup s;
  s.streams.push_back({AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0x100, {}, 0, 0, 0});
  s.streams.push_back({AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 0x101, aac_config(), 48000, 2, 1024});
  s.max_delay = max_delay;
  s.options = std::move(options);
  return s;
}

// Payload packets advance the counter by one; adaptation-only packets repeat it.
void expect_continuous(const std::vector<ts_packet>& pkts) {
  std::map<int, int> last;
  for (const ts_packet& k : pkts) {
    if (k.pid == 0x1fff) continue;
    auto it = last.find(k.pid);
    if (it != last.end()) {
      const int want = k.has_payload ? (it->second + 1) & 15 : it->second;
      ASSERT_EQ(k.cc, want) << "pid " << k.pid << " packet " << k.index;
    }
    last[k.pid] = k.cc;
  }
}

}  // namespace

TEST(ts_pcr, variable_rate_pcr_every_second_frame_and_on_key_frames) {
  const mux_result out = mux(own_mpegts_format(), av_setup(300000, {{"time_zone", "0"}}), av_packets(50, true));
  ASSERT_GE(out.header, 0);
  const auto pkts = walk(out.bytes);
  expect_continuous(pkts);
  std::vector<int64_t> pcrs;
  for (const ts_packet& k : pkts) {
    if (!k.has_pcr) continue;
    EXPECT_EQ(k.pid, 0x100) << "PCR rides on the video PID";
    pcrs.push_back(k.pcr);
  }
  ASSERT_GE(pcrs.size(), 24u);
  for (size_t i = 1; i < pcrs.size(); ++i) {
    const int64_t step = pcrs[i] - pcrs[i - 1];
    // 80 ms (two frames at 25 fps), shorter only where a key frame forced one.
    EXPECT_LE(step, 80 * 27000) << i;
    EXPECT_GT(step, 0) << i;
  }
  // Every key picture starts with random access and a PCR.
  const auto units = pes_units(pkts, 0x100);
  ASSERT_EQ(units.size(), 50u);
  for (size_t i = 0; i < units.size(); ++i) {
    const ts_packet& first = pkts[units[i].first_packet];
    if (h264_frames()[i].key) {
      EXPECT_TRUE(first.random_access) << i;
      EXPECT_TRUE(first.has_pcr) << i;
    }
  }
}

TEST(ts_pcr, fixed_rate_is_held_with_padding) {
  struct row {
    int muxrate;
    int pcr_period_ms;
  };
  const row rows[] = {{4000000, 2}, {1000000, 5}, {2000000, 3}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.muxrate);
    const mux_result out = mux(own_mpegts_format(),
                               av_setup(2000000, {{"muxrate", std::to_string(r.muxrate)},
                                                  {"pcr_period", std::to_string(r.pcr_period_ms)},
                                                  {"time_zone", "0"}}),
                               av_packets(50, true));
    ASSERT_GE(out.header, 0);
    const auto pkts = walk(out.bytes);
    expect_continuous(pkts);
    size_t nulls = 0;
    const ts_packet* first = nullptr;
    const ts_packet* last = nullptr;
    int64_t max_gap = 0;
    int64_t pcr_count = 0;
    for (const ts_packet& k : pkts) {
      if (k.pid == 0x1fff) ++nulls;
      if (!k.has_pcr) continue;
      if (last) max_gap = std::max(max_gap, k.pcr - last->pcr);
      if (!first) first = &k;
      last = &k;
      ++pcr_count;
    }
    ASSERT_TRUE(first && last && last != first);
    EXPECT_GT(nulls, 0u);
    // Rate over the bytes between two PCRs, each PCR counted at its last byte.
    const double bits = (last->index - first->index) * 188.0 * 8;
    const double seconds = (last->pcr - first->pcr) / 27e6;
    EXPECT_NEAR(bits / seconds, r.muxrate, r.muxrate * 0.01);
    // A PCR every period on average; one is late only by the packets of a
    // table burst (SDT, PAT, PMT, time-and-date table) sent just before it.
    const int64_t packet_time = 188LL * 8 * 27000000 / r.muxrate;
    const int64_t period = r.pcr_period_ms * 27000LL;
    EXPECT_LE(max_gap, period + 6 * packet_time);
    EXPECT_LE((last->pcr - first->pcr) / (pcr_count - 1), period + packet_time);
  }
}

TEST(ts_pcr, initial_discontinuity_marks_first_packet_of_every_pid) {
  const mux_result out =
      mux(own_mpegts_format(), av_setup(300000, {{"mpegts_flags", "initial_discontinuity"}}), av_packets(10, true));
  const auto pkts = walk(out.bytes);
  std::map<int, bool> seen;
  for (const ts_packet& k : pkts) {
    const bool first = !seen[k.pid];
    seen[k.pid] = true;
    EXPECT_EQ(k.discontinuity, first) << "pid " << k.pid << " packet " << k.index;
  }
  EXPECT_EQ(seen.size(), 6u);  // SDT, PAT, PMT, TDT, video, audio
}
