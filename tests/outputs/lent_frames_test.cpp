// Frames are lent to the outputs for the routing call only: what the
// interleaving outputs keep past it must not change when the lender reuses
// its buffer, as the capture path's assembly buffer is reused.
#include <gtest/gtest.h>

#include <cstring>

#include "outputs/cycle_steps.h"
#include "outputs/flv_splitter.h"
#include "outputs/fmp4_splitter.h"
#include "outputs/hls_segment_buffer.h"
#include "outputs/muxer_manager.h"
#include "outputs/muxer_routing.h"
#include "outputs/server_sinks.h"
#include "tests/outputs/outputs_fixture.h"
#include "tests/outputs/test_frames.h"

namespace {

using bytes = std::vector<uint8_t>;

struct container_bytes {
  bytes flv, fmp4, ts, hls;
};
container_bytes* got = nullptr;

void append(bytes& to, const uint8_t* data, size_t length) { to.insert(to.end(), data, data + length); }

// The TS packets but those of the time-and-date table (PID 0x14), which
// carries the wall clock of the moment it was written.
bytes without_time_table(const bytes& ts) {
  bytes out;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188)
    if (((ts[at + 1] & 0x1f) << 8 | ts[at + 2]) != 0x14) out.insert(out.end(), ts.begin() + long(at), ts.begin() + long(at) + 188);
  return out;
}

class lent_frames : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    stream_config& s = small_h264_stream0();
    s.http_flv_enable = 1;
    s.http_ts_enable = 1;
    s.http_hls_enable = 1;
    s.http_fmp4_enable = 1;
    s.http_fmp4_uri = "/live/b.mp4";
    http_sinks web;
    web.push_flv = [](int, const uint8_t* d, size_t n, int) { append(got->flv, d, n); };
    web.push_fmp4 = [](int, const uint8_t* d, size_t n, int) { append(got->fmp4, d, n); };
    web.push_ts = [](int, const uint8_t* d, size_t n) { append(got->ts, d, n); };
    web.push_hls_segment = [](int, const varn::shared_buffer& seg) { append(got->hls, seg.data(), seg.size()); };
    install_http_sinks(web);
  }
  void TearDown() override {
    got = nullptr;
    outputs_fixture::TearDown();
  }

  // One cycle of pictures and AAC frames in pts order, each lent from one
  // buffer; with reuse the buffer is scribbled over after every call.
  container_bytes run_cycle(bool reuse) {
    container_bytes out;
    got = &out;
    reset_flv_splitters();
    reset_fmp4_splitters();
    reset_hls_segment_buffers();
    // Both runs start from the same times and counters.
    for (slot_kind kind : {slot_ts, slot_hls_ts}) get_muxer_manager().slot(0, kind).start_afresh();
    muxer_start();
    auto video = make_h264_frames(320, 240, 30, 15, 45, 900000);
    auto audio = make_aac_frames(70, 900000);
    bytes lender;
    auto lend = [&](const test_frame& f, auto write) {
      lender.assign(f.data.begin(), f.data.end());
      write(lender.data(), lender.size());
      if (reuse) std::memset(lender.data(), 0xee, lender.size());
    };
    size_t a = 0;
    auto write_audio_until = [&](uint64_t pts) {
      for (; a < audio.size() && audio[a].pts < pts; ++a)
        lend(audio[a], [&](const uint8_t* d, size_t n) { muxer_write_aac(0, d, n, audio[a].pts); });
    };
    for (const auto& f : video) {
      write_audio_until(f.pts);
      lend(f, [&](const uint8_t* d, size_t n) { muxer_write_video(0, codec_id_h264, d, n, f.kind, f.pts); });
    }
    write_audio_until(UINT64_MAX);
    muxer_stop();
    got = nullptr;
    return out;
  }

};

}  // namespace

TEST_F(lent_frames, outputs_keep_no_reference_to_a_lent_frame) {
  container_bytes kept = run_cycle(false);
  container_bytes reused = run_cycle(true);
  struct row {
    const char* name;
    bytes kept;
    bytes reused;
  };
  for (const row& r : {row{"flv", kept.flv, reused.flv}, row{"fmp4", kept.fmp4, reused.fmp4},
                       row{"ts", without_time_table(kept.ts), without_time_table(reused.ts)},
                       row{"hls", without_time_table(kept.hls), without_time_table(reused.hls)}}) {
    SCOPED_TRACE(r.name);
    EXPECT_GT(r.kept.size(), 10000u);
    EXPECT_TRUE(r.kept == r.reused);
  }
}
