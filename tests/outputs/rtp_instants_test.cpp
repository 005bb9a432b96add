// Each packet of an RTP output reaches the RTSP server with the instant its
// RTP time names: the capture stamp of the frame it carries, also where the
// frames' stamps do not step evenly and where libavformat sends a frame only
// while the next one is written (AAC).
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/big_endian.h"
#include "outputs/muxer_slot_codec.h"
#include "outputs/output_types.h"
#include "outputs/server_sinks.h"
#include "tests/outputs/outputs_fixture.h"
#include "tests/outputs/test_frames.h"

namespace {

struct sent {
  std::vector<uint8_t> bytes;
  int64_t instant;
};
std::vector<sent> got;

class rtp_output_instants : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    small_h264_stream0();
    got.clear();
    server_sinks hooks;
    hooks.rtsp_push_rtp = [](int, int, const uint8_t* packet, int length, int64_t instant) {
      got.push_back({std::vector<uint8_t>(packet, packet + length), instant});
    };
    install_server_sinks(hooks);
  }
  void TearDown() override {
    install_server_sinks(server_sinks{});
    outputs_fixture::TearDown();
  }
};

constexpr uint64_t first_pts = 5000000;

TEST_F(rtp_output_instants, each_packet_names_the_capture_stamp_of_the_frame_it_carries) {
  struct row {
    const char* what;
    int type;
    int audio_codec;
    int sample_rate;
    int channels;
    uint64_t step;  // 90 kHz between frames, before the jitter
  };
  const row rows[] = {
      {"H.264", output_rtp_video, audio_codec_aac, 48000, 2, 3000},
      {"AAC, each frame sent as the next is written", output_rtp_audio, audio_codec_aac, 48000, 2, 1920},
      {"G.711 A-law", output_rtp_audio, audio_codec_alaw, 8000, 1, 3600},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    got.clear();
    const int count = 20;
    std::vector<test_frame> frames;
    std::vector<uint8_t> sets;
    if (r.type == output_rtp_video) {
      for (auto& f : make_h264_frames(320, 240, 30, 30, count + 1, first_pts)) {
        if (f.kind == 2) {
          if (sets.empty()) sets = f.data;
        } else {
          frames.push_back(f);
        }
      }
    } else if (r.audio_codec == audio_codec_alaw) {
      frames.resize(count);
      for (auto& f : frames) f.data.assign(320, 0xd5);
    } else {
      frames = make_aac_frames(count, first_pts);
    }
    // Capture stamps a little off the even steps, as capture clocks are.
    for (size_t i = 0; i < frames.size(); ++i) frames[i].pts = first_pts + i * r.step + (i % 3) * 170;

    muxer_params p = usable_params(r.type);
    p.audio_enabled = 1;
    p.audio_codec = r.audio_codec;
    p.sample_rate = r.sample_rate;
    p.channels = r.channels;
    p.video_extradata = sets;
    if (r.audio_codec == audio_codec_aac) {
      uint8_t config[2];
      make_aac_config(r.audio_codec, r.sample_rate, r.channels, config);
      p.audio_extradata.assign(config, config + 2);
    }
    auto muxer = create_ffmpeg_muxer();
    ASSERT_EQ(muxer->open(p), 0);
    for (const auto& f : frames) {
      if (r.type == output_rtp_video) {
        ASSERT_EQ(muxer->write_video(f.data.data(), f.data.size(), f.kind, int64_t(f.pts)), 0);
      } else {
        ASSERT_EQ(muxer->write_audio(f.data.data(), f.data.size(), int64_t(f.pts)), 0);
      }
    }
    muxer.reset();

    // The frames' RTP times in the order they came: the k-th carries frame k.
    std::map<uint32_t, size_t> frame_of;
    size_t packets = 0;
    for (const sent& s : got) {
      if (s.bytes.size() < 12 || (s.bytes[1] >= 200 && s.bytes[1] <= 204)) continue;
      ++packets;
      const uint32_t timestamp = be32(s.bytes.data() + 4);
      frame_of.emplace(timestamp, frame_of.size());
      const size_t k = frame_of[timestamp];
      ASSERT_LT(k, frames.size());
      // Within a tick of the stream's RTP clock, on which its times lie.
      const double tick = r.type == output_rtp_video ? 1.0 : 90000.0 / r.sample_rate;
      EXPECT_NEAR(double(s.instant), double(frames[k].pts), tick) << "packet " << packets << ", frame " << k;
    }
    // AAC's last frame waits for a next one that never comes.
    EXPECT_GE(frame_of.size(), frames.size() - 1);
  }
}

}  // namespace
