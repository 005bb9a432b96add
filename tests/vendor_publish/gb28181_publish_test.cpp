// GB28181 publishing against the host client-library stand-in: what the
// instance is started with, which frames reach it with which times, and the
// state the status reads.
#include "tests/vendor_publish/vendor_test_support.h"

#include <gtest/gtest.h>

#include "outputs/muxer_manager.h"
#include "outputs/muxer_routing.h"
#include "outputs/publish/gb28181_publisher.h"
#include "platform/host/emu_control.h"

namespace {

class gb28181_publish : public vendor_fixture {
 protected:
  // The base setup comes first because it loads the default settings, which would otherwise
  // overwrite the values set here.
  void SetUp() override {
    vendor_fixture::SetUp();
    group_config& g = group_cfg();
    g.gb28181_enable = 1;
    g.gb28181_server_addr = "127.0.0.1";
    g.gb28181_server_port = 15061;
    g.gb28181_server_id = "34020000002000000001";
    g.gb28181_user_id = "34020000001320000002";
    g.gb28181_user_pwd = "PWD-91c4-secret";
    g.gb28181_alive_time = 3600;
    g.gb28181_heartbeat_time = 30;
    g.gb28181_video_session = "52000000000000000007";
    g.gb28181_stream_id = 0;
    g.rtsp_g711 = 1;
    g.rtsp_g711_8k = 1;
    box_cfg().video_only = 0;
  }
  void TearDown() override {
    stop_gb28181(0);
    vendor_fixture::TearDown();
  }
  // Copies the last live report into out, or returns false and leaves out alone when nothing is
  // live. The copy does not follow later frames, so callers fetch again after each group of
  // writes.
  static bool instance(emu::gb28181_instance_report& out) {
    emu::gb28181_report r = emu::gb28181_state();
    if (r.live.empty()) return false;
    out = r.live.back();
    return true;
  }
};

// Times only grow across the tests of one process: the first frames' times
// are kept for the life of the process.
uint64_t next_pts() {
  // Ticks of 90 kHz: the base is one hour and each call moves on by a minute, so the first value
  // returned is 90000 * 3660 = 329400000. A minute is far more than the offsets a test adds to its
  // own start time.
  static uint64_t pts = 90000ull * 3600;
  return pts += 90000ull * 60;
}

// One start and stop per row, each with another stream chosen. The codec is written to that stream
// alone, so an instance that took its codec from a fixed stream would fail a row.
TEST_F(gb28181_publish, instance_is_started_with_the_settings_and_the_chosen_streams_codec) {
  struct row {
    int stream_id;
    uint32_t venc_codec;
  } rows[] = {{0, 96}, {1, 1002}, {3, 265}};
  for (const auto& r : rows) {
    SCOPED_TRACE("stream " + std::to_string(r.stream_id));
    group_cfg().gb28181_stream_id = r.stream_id;
    group_cfg().streams[r.stream_id].venc_codec = r.venc_codec;
    // Only the start is captured, and the capture is ended before the next row begins another one.
    testing::internal::CaptureStdout();
    start_gb28181(0);
    std::string out = testing::internal::GetCapturedStdout();
    emu::gb28181_instance_report in;
    ASSERT_TRUE(instance(in));
    EXPECT_EQ(in.video_session, "52000000000000000007");
    EXPECT_EQ(in.stream_id, r.stream_id);
    EXPECT_EQ(in.server_addr, "127.0.0.1");
    // The port is configured as a number but reaches the library as text.
    EXPECT_EQ(in.server_port, "15061");
    EXPECT_EQ(in.server_id, "34020000002000000001");
    EXPECT_EQ(in.user_id, "34020000001320000002");
    EXPECT_TRUE(in.pwd_given);
    EXPECT_EQ(in.codec, int(r.venc_codec));
    EXPECT_EQ(in.transport, 7);
    EXPECT_EQ(in.register_s, 3600);
    EXPECT_EQ(in.heartbeat_s, 30);
    EXPECT_TRUE(gb28181_counters().registered);
    EXPECT_EQ(out.find("PWD-91c4-secret"), std::string::npos) << "the password was logged";
    stop_gb28181(0);
    EXPECT_TRUE(emu::gb28181_state().live.empty()) << "the instance outlived the cycle";
  }
  // The created count is cumulative over the test: three rows made three instances, so a start
  // with the switch off must leave it at 3.
  group_cfg().gb28181_enable = 0;
  start_gb28181(0);
  EXPECT_EQ(emu::gb28181_state().created, 3u) << "an instance without gb28181_enable";
}

TEST_F(gb28181_publish, chosen_streams_pictures_and_g711_go_out_with_times_from_the_first) {
  group_cfg().gb28181_stream_id = 1;
  start_gb28181(0);
  const auto ps = h264_parameter_sets();
  const auto key = h264_key_picture();
  const auto delta = h264_delta_picture();
  const std::vector<uint8_t> g711(160, 0xd5);
  uint64_t v0 = next_pts();
  // Through the doors the frame routers use.
  install_output_sinks();
  // The fifth argument is the kind: 2 for parameter sets, 1 for a key picture, 0 for a delta
  // picture. Of these three writes only the second may count.
  muxer_write_video(1, 96, ps.data(), ps.size(), 2, v0);
  muxer_write_video(1, 96, key.data(), key.size(), 1, v0);
  muxer_write_video(0, 96, key.data(), key.size(), 1, v0);  // not the chosen stream
  emu::gb28181_instance_report in;
  ASSERT_TRUE(instance(in));
  EXPECT_EQ(in.video_frames, 1u) << "parameter sets or another stream's picture went out";
  // Kept as a baseline because the origin of the times may have been fixed by an earlier test in
  // the same process, so only differences are predictable.
  uint32_t t0 = in.last_video_ts;
  muxer_write_video(1, 96, delta.data(), delta.size(), 0, v0 + 3003);
  ASSERT_TRUE(instance(in));
  EXPECT_EQ(in.video_frames, 2u);
  EXPECT_EQ(in.last_video_ts - t0, 3003u) << "90 kHz times relative to the first";
  EXPECT_EQ(in.key_frames, 1u);
  // 24 bytes of key picture plus 8 of delta picture give 32; the separate 16-byte parameter sets
  // must not be in the sum.
  EXPECT_EQ(in.video_bytes, key.size() + delta.size());

  uint64_t a0 = v0 + 4500;
  muxer_write_g711(0, g711.data(), g711.size(), a0);
  ASSERT_TRUE(instance(in));
  uint32_t at0 = in.last_audio_ts;
  // 8100 ticks of 90 kHz become 8100 * 8000 / 90000 = 720. The block before it holds just 160
  // samples, so the expected time follows the pts passed in and not the amount of audio sent.
  muxer_write_g711(0, g711.data(), g711.size(), a0 + 8100);
  ASSERT_TRUE(instance(in));
  EXPECT_EQ(in.audio_frames, 2u);
  EXPECT_EQ(in.last_audio_ts - at0, 720u) << "8 kHz units: 90 ms after the first is 720";
  EXPECT_EQ(in.audio_bytes, 2 * g711.size());
  EXPECT_EQ(in.bad_frames, 0u);
  EXPECT_EQ(in.time_backwards, 0u);
}

TEST_F(gb28181_publish, no_audio_without_the_8k_g711_path_or_with_video_only) {
  struct row {
    const char* what;
    uint32_t g711_8k;
    uint32_t video_only;
  } rows[] = {{"rtsp_g711_8k off", 0, 0}, {"video_only", 1, 1}};
  const std::vector<uint8_t> g711(160, 0xd5);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Both settings are written before the start, and the stop at the end of the row lets the next
    // row begin with a new instance.
    group_cfg().rtsp_g711_8k = r.g711_8k;
    box_cfg().video_only = r.video_only;
    start_gb28181(0);
    muxer_write_g711(0, g711.data(), g711.size(), next_pts());
    emu::gb28181_instance_report in;
    ASSERT_TRUE(instance(in));
    EXPECT_EQ(in.audio_frames, 0u);
    stop_gb28181(0);
  }
}

// A failed start still leaves an instance, so the created count tells the two cases apart: it
// stays at 1 if the publisher waits for the next cycle and grows if it tries again.
TEST_F(gb28181_publish, a_refused_start_pushes_nothing_for_the_whole_cycle) {
  emu::control("gb28181 start -3");
  start_gb28181(0);
  EXPECT_FALSE(gb28181_counters().registered);
  EXPECT_TRUE(gb28181_counters().instance) << "the instance stays created";
  const auto key = h264_key_picture();
  const std::vector<uint8_t> g711(160, 0xd5);
  // Several rounds of both media give a retry triggered by a frame the chance to show itself.
  for (int i = 0; i < 3; ++i) {
    uint64_t pts = next_pts();
    muxer_write_video(0, 96, key.data(), key.size(), 1, pts);
    muxer_write_g711(0, g711.data(), g711.size(), pts);
  }
  emu::gb28181_instance_report in;
  ASSERT_TRUE(instance(in));
  EXPECT_EQ(in.video_frames + in.audio_frames, 0u);
  EXPECT_EQ(emu::gb28181_state().created, 1u) << "a retry within the cycle";
}

TEST_F(gb28181_publish, state_the_status_reads_follows_the_library) {
  EXPECT_EQ(muxer_get_gb28181_state(0), emu::gb28181_no_instance);
  start_gb28181(0);
  // Registration finishes on another thread, so it is awaited before a state is forced below; a
  // late registration could otherwise replace the forced value.
  EXPECT_TRUE(wait_until([] { return muxer_get_gb28181_state(0) == emu::gb28181_registered; }))
      << "registration did not complete on the library's thread";
  emu::control("gb28181 state 9");
  // The number has to pass through unchanged to both readers, the muxer query and the counters.
  EXPECT_EQ(muxer_get_gb28181_state(0), 9);
  EXPECT_EQ(gb28181_counters().state, 9);
  stop_gb28181(0);
  EXPECT_EQ(muxer_get_gb28181_state(0), emu::gb28181_no_instance) << "after the stop the handle is -1";
  EXPECT_FALSE(gb28181_counters().instance);
}

}  // namespace
