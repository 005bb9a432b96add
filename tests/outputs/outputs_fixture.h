// A host root, a clean configuration record, the frame sinks and the web
// record a test sets back as they were, and a fake muxer behind the slots.
#pragma once
#include <memory>
#include <vector>

#include "capture/cycle_steps.h"
#include "capture/frame_sink.h"
#include "core/config/config.h"
#include "outputs/i_muxer.h"
#include "outputs/muxer_slot.h"
#include "outputs/server_sinks.h"
#include "tests/support/host_fixture.h"

// What the fake muxers were asked to do, across every instance.
struct fake_muxer_log {
  int opens = 0;
  int live = 0;
  int open_result = 0;
  int write_result = 0;
  int flushes = 0;
  muxer_params last_params;
  std::vector<int> written_kinds;
  std::vector<std::vector<uint8_t>> written_data;
  std::vector<int64_t> written_pts;
};

fake_muxer_log& fake_log();
std::unique_ptr<i_muxer> make_fake_muxer();

class outputs_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    set_audio_encoders_open(0, true);  // a box whose audio encoders run
    saved_sinks_ = *current_frame_sink(frame_sink_place::outputs);
    saved_web_ = *current_http_sinks();
  }
  void TearDown() override {
    install_frame_sink(frame_sink_place::outputs, saved_sinks_);
    install_http_sinks(saved_web_);
    set_audio_encoders_open(0, false);
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    host_fixture::TearDown();
  }

  // Stream 0 as H.264 320x240 at 30 fps and 500 kbit/s with AAC 128 kbit/s
  // at 48 kHz from a 48 kHz input, and the TS numbering of a fresh box;
  // returns the stream.
  static stream_config& small_h264_stream0() {
    group_cfg().ai_samplerate = 48000;
    box_cfg().ts_once = 7;
    box_cfg().hls_splitter_time = 1;
    group_cfg().aenc_codec = 0;
    group_cfg().aenc_samplerate = 48000;
    group_cfg().aenc_bitrate = 128000;
    stream_config& s = group_cfg().streams[0];
    s.venc_codec = codec_id_h264;
    s.venc_width = 320;
    s.venc_height = 240;
    s.venc_framerate = 30;
    s.venc_bitrate = 500;
    s.ts_video_pid = 256;
    s.ts_audio_pid = 257;
    s.venc_ts_pmt_start_pid = 4096;
    s.venc_ts_start_pid = 256;
    s.venc_ts_service_id = 1;
    s.venc_ts_transport_stream_id = 1;
    s.venc_ts_original_network_id = 1;
    return s;
  }

 private:
  frame_sink saved_sinks_;
  http_sinks saved_web_;
};

class fake_muxer_fixture : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    fake_log() = fake_muxer_log{};
    set_muxer_factory_for_tests(make_fake_muxer);
  }
  void TearDown() override {
    set_muxer_factory_for_tests(nullptr);
    outputs_fixture::TearDown();
  }
};

// Parameters every open accepts: H.264 320x240 at 30 fps with AAC stereo.
muxer_params usable_params(int type);
