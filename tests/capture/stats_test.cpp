// Push speeds, staleness and frame statistics of the capture path.
#include "core/stats.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

class stats_test : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&clock_);
    for (int t : {push_speed_stream, push_speed_rtmp}) push_speed_add(0, 0, 0, t);
    stats_reset();
  }
  void TearDown() override { platform::set_clock(nullptr); }
  platform::manual_clock clock_;
};

TEST_F(stats_test, speed_is_computed_after_a_window_of_two_seconds) {
  const uint64_t start = 900000;
  // 1 MiB over 2.5 s of pts in 25 packets.
  for (int i = 0; i <= 25; ++i) {
    uint64_t pts = start + uint64_t(i) * 9000;
    push_speed_add(i == 0 ? 0x10000 : 40329, pts, 0, push_speed_rtmp);
    push_speed& r = push_speed_record(push_speed_rtmp, 0);
    if (pts - start <= 180000) {
      EXPECT_EQ(r.speed.load(), 0u) << i;
    } else {
      // bytes x 90000 / (ticks x 128), the ticks of the first packet past the window.
      uint64_t bytes = 0x10000 + 40329ull * 21;  // the first packet opened the window and counts
      uint64_t q = (189000ull * 128) / 90000;
      EXPECT_EQ(r.speed.load(), bytes / q) << i;
      break;
    }
  }
  push_speed& r = push_speed_record(push_speed_rtmp, 0);
  uint64_t speed = r.speed.load();
  push_speed_add(100, start, 0, push_speed_rtmp);  // pts went back: the window restarts
  EXPECT_EQ(r.window_start.load(), start);
  EXPECT_EQ(r.speed.load(), speed);
  push_speed_add(0, 0, 0, push_speed_rtmp);
  EXPECT_EQ(r.total_bytes.load(), 0u);
  EXPECT_EQ(r.speed.load(), 0u);
}

TEST_F(stats_test, stream0_speed_goes_stale_without_bytes) {
  EXPECT_EQ(stream0_push_speed(), 0u);  // takes the snapshot
  clock_.advance_ms(2500);
  std::ostringstream xml;
  std::string text = push_speeds_xml(xml);
  EXPECT_NE(text.find("<stream_speeds>\r\n<stream id='0'>\r\n<push_speed>0</push_speed>\r\n<total_size>0</total_size>"
                      "\r\n<pack_size>0</pack_size>\r\n</stream>\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("</hls_push_speeds>\r\n"), std::string::npos);
  // Bytes with pts 0 never give a speed, only totals.
  push_speed_add(500, 0, 0, push_speed_stream);
  push_speed_add(500, 0, 0, push_speed_stream);
  EXPECT_EQ(push_speed_record(push_speed_stream, 0).total_bytes.load(), 1000u);
  EXPECT_EQ(push_speed_record(push_speed_stream, 0).speed.load(), 0u);
}

TEST_F(stats_test, frame_counts_and_rate) {
  for (int i = 0; i < 50; ++i) stats_video_frame(2, 1000 + i);
  clock_.advance_ms(2000);
  for (int i = 0; i < 50; ++i) stats_video_frame(2, 2000 + i);
  uint32_t fps = 0;
  int32_t count = 0, audio = 0;
  stats_frame_rate(2, fps, count, audio);
  EXPECT_EQ(count, 100);
  EXPECT_EQ(fps, 50u);
  EXPECT_EQ(frame_stats_get().video_pts[2].load(), 2049u);
  stats_frame_rate(12, fps, count, audio);  // out of range: nothing read
  EXPECT_EQ(count, 0);
  EXPECT_EQ(stats_audio_count(7), 0);
  stats_reset();
  stats_frame_rate(2, fps, count, audio);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(fps, 0u);
}

// The wall clock stepping back or forward (NTP, a set time) changes neither the
// frame rate shown nor whether a flowing stream counts as stale.
TEST_F(stats_test, a_clock_step_changes_neither_rate_nor_staleness) {
  for (int64_t step_s : {-3600, 3600}) {
    SCOPED_TRACE(step_s);
    stats_reset();
    push_speed_add(0, 0, 0, push_speed_stream);
    for (int i = 0; i < 50; ++i) stats_video_frame(2, 1000 + i);
    EXPECT_EQ(stream0_push_speed(), 0u);  // takes the snapshot
    push_speed_add(500, 0, 0, push_speed_stream);
    clock_.advance_ms(2000);
    clock_.set_realtime_us(clock_.realtime_us() + step_s * 1000000);
    uint32_t fps = 0;
    int32_t count = 0, audio = 0;
    stats_frame_rate(2, fps, count, audio);
    EXPECT_EQ(count, 50);
    EXPECT_EQ(fps, 25u);
    push_speed_add(0, 0, 0, push_speed_stream);
    EXPECT_EQ(stream0_push_speed(), 0u);  // a new snapshot under the stepped clock
    clock_.advance_ms(500);
    std::ostringstream xml;
    EXPECT_NE(push_speeds_xml(xml).find("<stream_speeds>\r\n<stream id='0'>\r\n<push_speed>0</push_speed>\r\n"
                                        "<total_size>0</total_size>\r\n<pack_size>0</pack_size>"),
              std::string::npos);
  }
}

}  // namespace
