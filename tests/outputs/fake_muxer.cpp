// The fake muxer of the slot tests: records calls, answers as told.
#include "tests/outputs/outputs_fixture.h"

namespace {

// Produces no container: opens, video writes and flushes are noted in one log shared by all
// instances, and opens and writes answer with the result set there. The log outlives the objects,
// so it can be read after a muxer is destroyed, and its live count tells how many still exist.
class fake_muxer : public i_muxer {
 public:
  fake_muxer() { ++fake_log().live; }
  ~fake_muxer() override { --fake_log().live; }
  int open(const muxer_params& p) override {
    ++fake_log().opens;
    fake_log().last_params = p;
    return fake_log().open_result;
  }
  // Copies the bytes, so the log stays valid once the caller reuses its buffer; a write told to
  // fail is logged too.
  int write_video(const uint8_t* data, size_t length, int kind, int64_t pts) override {
    fake_log().written_kinds.push_back(kind);
    fake_log().written_data.emplace_back(data, data + length);
    fake_log().written_pts.push_back(pts);
    return fake_log().write_result;
  }
  int write_audio(const uint8_t*, size_t, int64_t) override { return fake_log().write_result; }
  int write_data(const uint8_t*, size_t) override { return fake_log().write_result; }
  int flush() override {
    ++fake_log().flushes;
    return 0;
  }
};

}  // namespace

fake_muxer_log& fake_log() {
  static fake_muxer_log log;
  return log;
}

std::unique_ptr<i_muxer> make_fake_muxer() { return std::make_unique<fake_muxer>(); }

muxer_params usable_params(int type) {
  muxer_params p;
  p.enable = 1;
  p.type = type;
  p.video_codec = codec_id_h264;
  p.audio_codec = 0;
  p.width = 320;
  p.height = 240;
  p.frame_rate = 30;
  p.video_bitrate = 500000;
  p.audio_enabled = 0;
  p.sample_rate = 48000;
  p.channels = 2;
  p.audio_bitrate = 128000;
  // Seven whole transport stream packets of 188 bytes, 1316 in all.
  p.ts_chunk = 7 * 188;
  p.video_pid = 256;
  p.audio_pid = 257;
  p.ts_pmt_start_pid = 4096;
  p.ts_start_pid = 256;
  p.ts_service_id = 1;
  p.ts_transport_stream_id = 1;
  p.ts_original_network_id = 1;
  return p;
}
