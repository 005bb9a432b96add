// The frame routers: gate, drops, sink order, MJPEG freeze restarts, PCM
// channel copy and audio routers.
#include "capture/audio_path.h"
#include "capture/capture_control.h"
#include "capture/frame_router.h"
#include "capture/frame_sink.h"
#include "core/codec/nal_scan.h"
#include "core/config/config.h"
#include "core/startup_gate.h"
#include "core/stats.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the video, PCM, AAC and G.711 routers directly and compares what reaches their consumers
// with an expected text log. The fixture puts recording lambdas in place of the two frame sinks
// and the audio path steps, and each lambda adds one entry to this shared list, so a comparison
// checks the calls and their order together. Sinks, steps and settings are process-wide, so the
// fixture saves them before a test and puts them back after it. A test with several phases clears
// the list between them.
std::vector<std::string> calls;

// An entry reads what:index:length, so a 100-byte picture of stream 0 at the outputs sink becomes
// "muxer_video:0:100".
void note(const std::string& what, int index, size_t length) {
  calls.push_back(what + ":" + std::to_string(index) + ":" + std::to_string(length));
}

class router_test : public host_fixture {
 protected:
  // Everything the tests overwrite is copied first, because TearDown restores from these copies.
  void SetUp() override {
    host_fixture::SetUp();
    saved_steps_ = audio_path();
    saved_outputs_ = *current_frame_sink(frame_sink_place::outputs);
    saved_web_ = *current_frame_sink(frame_sink_place::web);
    saved_box_ = box_cfg();
    saved_group_ = group_cfg();
    // Starting from an empty set of steps leaves only the two assigned below, so no step from an
    // earlier set-up can run.
    audio_path() = audio_path_steps{};
    audio_path_steps& s = audio_path();
    s.pump_audio_encoders = [](int g) { note("pump", g, 0); };
    s.push_audio_pcm = [](int g, const uint8_t*, size_t n, uint64_t) { note("pcm", g, n); };
    frame_sink outputs;
    outputs.video = [](int st, int, const uint8_t*, size_t n, int, uint64_t) { note("muxer_video", st, n); };
    outputs.jpeg = [](int st, int, const uint8_t*, size_t n, int, uint64_t, const varn::shared_buffer*) {
      note("muxer_mjpeg", st, n);
    };
    outputs.audio = [](int g, int kind, const uint8_t*, size_t n, uint64_t, int) {
      // The two kinds get separate names; audio of another kind would leave no entry from this
      // sink.
      if (kind == private_kind_aac) note("muxer_aac", g, n);
      if (kind == private_kind_g711) note("muxer_g711", g, n);
    };
    install_frame_sink(frame_sink_place::outputs, outputs);
    frame_sink web;
    web.video = [](int st, int, const uint8_t*, size_t n, int, uint64_t) { note("private_video", st, n); };
    web.jpeg = [](int st, int, const uint8_t*, size_t n, int, uint64_t, const varn::shared_buffer*) {
      note("http_jpeg", st, n);
    };
    web.audio = [](int g, int kind, const uint8_t*, size_t n, uint64_t, int rate) {
      note("private_audio" + std::to_string(kind) + "@" + std::to_string(rate), g, n);
    };
    install_frame_sink(frame_sink_place::web, web);
    calls.clear();
    // The small and repeated picture counts outlive a test, so they start afresh here or the exact
    // limits below would shift.
    reset_mjpeg_freeze_checks();
    // With the gate in this state the first picture of a test passes straight through; the gate
    // test arms it itself.
    startup_gate.store(false);
    startup_frame_count.store(100);
  }
  void TearDown() override {
    audio_path() = saved_steps_;
    install_frame_sink(frame_sink_place::outputs, saved_outputs_);
    install_frame_sink(frame_sink_place::web, saved_web_);
    box_cfg() = saved_box_;
    group_cfg() = saved_group_;
    // The freeze tests can end with this flag still true, so it is lowered for whatever runs next.
    capture_running.store(false);
    host_fixture::TearDown();
  }
  audio_path_steps saved_steps_;
  frame_sink saved_outputs_;
  frame_sink saved_web_;
  box_config saved_box_;
  group_config saved_group_;
  // The longest length passed with this buffer is 6000 bytes, so 8000 covers every read a router
  // could make.
  const uint8_t bytes_[8000] = {};
};

// For each picture the outputs sink is called before the web sink. Only the stream 0 picture is
// preceded by an encoder pump.
TEST_F(router_test, video_goes_to_the_sinks_of_its_codec_in_order) {
  on_video_frame(0, codec_id_h264, bytes_, 100, frame_kind_key, 9000);
  on_video_frame(3, codec_id_h265, bytes_, 20, frame_kind_parameter_sets, 9000);
  on_video_frame(5, codec_id_mjpeg, bytes_, 300, frame_kind_mjpeg, 9000);
  EXPECT_EQ(calls, (std::vector<std::string>{"pump:0:0", "muxer_video:0:100", "private_video:0:100",
                                             "muxer_video:3:20", "private_video:3:20", "muxer_mjpeg:5:300",
                                             "http_jpeg:5:300"}));
  EXPECT_EQ(frame_stats_get().video_pts[3].load(), 9000u);
}

TEST_F(router_test, gate_and_debug_switch_drop_pictures) {
  arm_startup_gate();
  // Stream 0 delivers 11 pictures and stream 1 delivers 10 in between, and all 21 are dropped.
  // Stream 1 stops one short so that its next picture, sent after the loop, is the first to get
  // through.
  for (int i = 1; i <= 11; ++i) {
    on_video_frame(0, codec_id_h264, bytes_, 10, frame_kind_delta, i);
    if (i < 11) on_video_frame(1, codec_id_h264, bytes_, 10, frame_kind_delta, i);
  }
  EXPECT_TRUE(calls.empty());
  on_video_frame(1, codec_id_h264, bytes_, 10, frame_kind_delta, 12);
  EXPECT_EQ(calls.size(), 2u);  // the gate opened for the next picture of any stream
  calls.clear();
  // With the switch at 1 a stream 0 picture causes no call at all, not even the encoder pump.
  box_cfg().debug_off_stream = 1;
  on_video_frame(0, codec_id_h264, bytes_, 10, frame_kind_delta, 13);
  EXPECT_TRUE(calls.empty());
}

TEST_F(router_test, frozen_input_preview_restarts_on_the_252nd_small_picture) {
  for (int i = 1; i <= 251; ++i) {
    // The flag is raised again before each picture, so the assertion below shows that this very
    // picture did not request a restart.
    capture_running.store(true);
    on_video_frame(4, codec_id_mjpeg, bytes_, 4499, frame_kind_mjpeg, i);
    ASSERT_TRUE(capture_running.load()) << i;
  }
  // Output is captured for the last picture alone, which ties the log line to the picture that
  // reaches the limit.
  testing::internal::CaptureStdout();
  on_video_frame(4, codec_id_mjpeg, bytes_, 4499, frame_kind_mjpeg, 252);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("jpg_size_check"), std::string::npos);
  EXPECT_FALSE(capture_running.load());

  // Large pictures never count; other streams are not watched.
  reset_mjpeg_freeze_checks();
  capture_running.store(true);
  // 4500 bytes is the first size that does not count, against 4499 above. 400 pictures is well
  // past the 252 that would trigger a restart.
  for (int i = 0; i < 400; ++i) on_video_frame(4, codec_id_mjpeg, bytes_, 4500, frame_kind_mjpeg, i);
  for (int i = 0; i < 400; ++i) on_video_frame(5, codec_id_mjpeg, bytes_, 100, frame_kind_mjpeg, i);
  EXPECT_TRUE(capture_running.load());
}

TEST_F(router_test, still_picture_check_counts_any_size_when_enabled) {
  // The setting scales the limit: 2 gives 25 x 2 = 50 repeats, and the next one stops the capture.
  box_cfg().pic_still_restart_stream = 2;  // 25 x 2 repeats allowed
  capture_running.store(true);
  // This picture only supplies the size to compare with. The loop then adds repeats 1 to 50, and
  // the picture with pts 51 is one too many. At 6000 bytes none of them counts as small, so the
  // other check stays out of it.
  on_video_frame(4, codec_id_mjpeg, bytes_, 6000, frame_kind_mjpeg, 0);
  for (int i = 1; i <= 50; ++i) on_video_frame(4, codec_id_mjpeg, bytes_, 6000, frame_kind_mjpeg, i);
  EXPECT_TRUE(capture_running.load());
  testing::internal::CaptureStdout();
  on_video_frame(4, codec_id_mjpeg, bytes_, 6000, frame_kind_mjpeg, 51);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("jpg_size_check_still"), std::string::npos);
  EXPECT_FALSE(capture_running.load());
}

// The router edits the period in place. Option 1 copies right over left, option 2 copies left over
// right, and 0 and 3 change nothing. The 2048 samples are 1024 left/right pairs, or 4096 bytes,
// and the length passed on stays the same.
TEST_F(router_test, pcm_channels_are_copied_by_the_left_right_option) {
  struct {
    uint32_t option;
    int16_t left, right;
  } rows[] = {{0, 1, 2}, {1, 2, 2}, {2, 1, 1}, {3, 1, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.option);
    group_cfg().audio_left_right = r.option;
    std::vector<int16_t> period(2048);
    for (size_t i = 0; i < period.size(); i += 2) {
      period[i] = 1;
      period[i + 1] = 2;
    }
    calls.clear();
    on_pcm_period(0, reinterpret_cast<uint8_t*>(period.data()), 4096);
    for (size_t i = 0; i < period.size(); i += 2) {
      ASSERT_EQ(period[i], r.left);
      ASSERT_EQ(period[i + 1], r.right);
    }
    EXPECT_EQ(calls, std::vector<std::string>{"pcm:0:4096"});
  }
  // In video-only mode the period is not passed to the encoder step at all.
  box_cfg().video_only = 1;
  calls.clear();
  uint8_t p[16] = {};
  on_pcm_period(0, p, sizeof p);
  EXPECT_TRUE(calls.empty());
}

// The G.711 switch affects the outputs sink only: at 0 the frame still reaches the web sink, at 1
// it reaches both. The web sink sees rate 0 for AAC and the caller's rate for G.711.
TEST_F(router_test, audio_routers) {
  on_aac_frame(0, bytes_, 40, 1);
  group_cfg().rtsp_g711 = 0;
  on_g711_frame(0, bytes_, 160, 2, 8000);
  group_cfg().rtsp_g711 = 1;
  on_g711_frame(0, bytes_, 160, 3, 16000);
  EXPECT_EQ(calls, (std::vector<std::string>{"muxer_aac:0:40", "private_audio111@0:0:40",
                                             "private_audio110@8000:0:160", "muxer_g711:0:160",
                                             "private_audio110@16000:0:160"}));
}

}  // namespace
