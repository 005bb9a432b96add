// The A/V delay lines as the frame routers use them: PCM periods through
// on_pcm_period, pictures through on_video_frame, with audio_cache set.
#include "capture/audio/delay_lines.h"
#include "capture/frame_router.h"
#include "capture/frame_sink.h"
#include "capture/no_signal.h"
#include "core/config/box_config.h"
#include "core/config/group_config.h"
#include "core/startup_gate.h"
#include "tests/audio_capture/pcm_collector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

namespace {

struct sent_picture {
  int stream;
  uint64_t pts;
  uint32_t number;  // the first bytes of the picture
};
std::vector<sent_picture> sent;

void collect_picture(int stream, int, const uint8_t* data, size_t length, int, uint64_t pts) {
  uint32_t number = 0;
  if (length >= 4) std::memcpy(&number, data, 4);
  sent.push_back({stream, pts, number});
}

class delay_lines : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cache_ = box_cfg().audio_cache;
    saved_rate_ = group_cfg().ai_samplerate;
    saved_outputs_ = *current_frame_sink(frame_sink_place::outputs);
    install_delay_lines();
    empty_delay_lines();
    collector_reset();
    frame_sink outputs;
    outputs.video = collect_picture;
    install_frame_sink(frame_sink_place::outputs, outputs);
    sent.clear();
    startup_gate.store(false);
    no_signal_reset(0);
  }
  void TearDown() override {
    box_cfg().audio_cache = saved_cache_;
    group_cfg().ai_samplerate = saved_rate_;
    install_frame_sink(frame_sink_place::outputs, saved_outputs_);
    empty_delay_lines();
  }

  // One period whose every sample carries its number.
  static void feed_period(int16_t number) {
    std::vector<int16_t> pcm(2048, number);
    on_pcm_period(0, reinterpret_cast<uint8_t*>(pcm.data()), pcm.size() * 2);
  }
  static void feed_picture(int stream, uint32_t number, uint64_t pts) {
    uint8_t picture[64] = {};
    std::memcpy(picture, &number, 4);
    on_video_frame(stream, 96, picture, sizeof picture, number == 0 ? 1 : 0, pts);
  }

 private:
  int32_t saved_cache_ = 0;
  uint32_t saved_rate_ = 0;
  frame_sink saved_outputs_;
};

TEST_F(delay_lines, audio_is_held_back_by_the_offset_in_order) {
  struct row {
    int32_t cache;
    uint32_t rate;
    int first_out;  // the call that lets the first period out
  } rows[] = {
      {0, 48000, 0},       // straight through
      {500, 48000, 23},    // 24 periods are 512 ms, the first more than 500 ms
      {500, 0, 23},        // rate 0 is captured at 48 kHz
      {500, 999, 23},      // no rate below 1000 Hz is captured: counted as 48 kHz
      {500, 8000, 3},      // 4 periods at 8 kHz are 512 ms
      {20000, 48000, 468}, // held back by 10000 ms at most: 469 periods are 10005 ms
      {-500, 48000, 0},    // a negative offset delays video, not audio
  };
  for (const row& r : rows) {
    SCOPED_TRACE("audio_cache " + std::to_string(r.cache) + " rate " + std::to_string(r.rate));
    empty_delay_lines();
    collector_reset();
    box_cfg().audio_cache = r.cache;
    group_cfg().ai_samplerate = r.rate;
    int fed = 0;
    for (; fed < r.first_out; ++fed) feed_period(int16_t(fed));
    EXPECT_EQ(collected_count(), 0u);
    feed_period(int16_t(fed++));
    ASSERT_EQ(collected_count(), 1u);
    // An encoding cycle ends here; the next one goes on feeding the same line.
    for (int i = 0; i < 40; ++i) feed_period(int16_t(fed++));
    auto out = collected();
    ASSERT_EQ(out.size(), 41u) << "one period out per period in";
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].samples.size(), 2048u);
      EXPECT_EQ(out[i].samples.front(), int16_t(i)) << "order kept, nothing lost";
      EXPECT_EQ(out[i].samples.back(), int16_t(i));
    }
    EXPECT_EQ(delayed_audio_bytes(0), size_t(r.cache > 0 ? r.first_out * 4096 : 0));
  }
}

TEST_F(delay_lines, pictures_are_held_back_by_the_offset_in_order) {
  struct row {
    int32_t cache;
    int fps;
    int first_out;    // the call that lets the first picture out
    uint64_t shift;   // added to every picture's timestamp
  } rows[] = {
      {0, 30, 0, 0},
      {500, 30, 0, 0},              // a positive offset delays audio, not video
      {-1000, 30, 30, 90000},       // a second later at 30 fps
      {-20000, 25, 300, 1800000},   // at most 300 pictures held: the 301st lets the first go
  };
  const uint64_t start_pts = 90000ull * 3600;
  for (const row& r : rows) {
    SCOPED_TRACE("audio_cache " + std::to_string(r.cache));
    empty_delay_lines();
    sent.clear();
    box_cfg().audio_cache = r.cache;
    const uint64_t step = 90000 / uint64_t(r.fps);
    uint32_t fed = 0;
    for (; fed < uint32_t(r.first_out); ++fed) feed_picture(1, fed, start_pts + fed * step);
    EXPECT_TRUE(sent.empty()) << "the first picture never leaves by its own call";
    feed_picture(1, fed, start_pts + fed * step);
    ++fed;
    ASSERT_EQ(sent.size(), 1u);
    // The next encoding cycle goes on with the same line.
    for (int i = 0; i < 60; ++i, ++fed) feed_picture(1, fed, start_pts + fed * step);
    ASSERT_EQ(sent.size(), 61u) << "one picture out per picture in";
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].stream, 1);
      EXPECT_EQ(sent[i].number, uint32_t(i)) << "order kept, nothing lost";
      EXPECT_EQ(sent[i].pts, start_pts + i * step + r.shift);
    }
    EXPECT_EQ(delayed_pictures(1), size_t(r.cache < 0 ? r.first_out : 0));
  }
}

TEST_F(delay_lines, streams_have_lines_of_their_own) {
  box_cfg().audio_cache = -1000;
  const uint64_t step = 3000;
  for (uint32_t i = 0; i < 31; ++i) feed_picture(2, i, 1000000 + i * step);
  for (uint32_t i = 0; i < 10; ++i) feed_picture(3, 1000 + i, 1000000 + (31 + i) * step);
  ASSERT_EQ(sent.size(), 1u) << "stream 3's late pictures do not release stream 2's";
  EXPECT_EQ(sent[0].stream, 2);
  EXPECT_EQ(delayed_pictures(2), 30u);
  EXPECT_EQ(delayed_pictures(3), 10u);
}

}  // namespace
