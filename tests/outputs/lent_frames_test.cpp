// Frames are lent to the outputs for the routing call only: what the
// interleaving outputs keep past it must not change when the lender reuses
// its buffer, as the capture path's assembly buffer is reused.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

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

// What a transport stream carries: each PID's PES payloads without their
// headers, PID after PID. Each cycle's TS carries its times and continuity
// counters on from the last, so two runs differ there but must not in what
// they carry.
bytes carried(const bytes& ts) {
  std::map<int, bytes> streams;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint8_t* p = ts.data() + at;
    const int pid = (p[1] & 0x1f) << 8 | p[2];
    if (!(p[3] & 0x10)) continue;
    size_t body = 4 + ((p[3] & 0x20) ? 1 + size_t(p[4]) : 0);
    if (body >= 188) continue;
    if (p[1] & 0x40) {
      if (body + 9 > 188 || p[body] != 0 || p[body + 1] != 0 || p[body + 2] != 1) continue;  // a table
      body += 9 + size_t(p[body + 8]);
    } else if (!streams.count(pid)) {
      continue;
    }
    if (body < 188) append(streams[pid], p + body, 188 - body);
  }
  bytes out;
  for (const auto& [pid, payload] : streams) {
    const std::string head = "pid " + std::to_string(pid) + ":";
    append(out, reinterpret_cast<const uint8_t*>(head.data()), head.size());
    append(out, payload.data(), payload.size());
  }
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
    web.push_flv = [](int, const uint8_t* d, size_t n, int, follow_on) { append(got->flv, d, n); };
    web.push_fmp4 = [](int, const uint8_t* d, size_t n, int, follow_on) { append(got->fmp4, d, n); };
    web.push_ts = [](int, const uint8_t* d, size_t n) { append(got->ts, d, n); };
    web.push_hls_segment = [](int, const varn::shared_buffer& seg) { append(got->hls, seg.data(), seg.size()); };
    install_http_sinks(web);
  }
  void TearDown() override {
    got = nullptr;
    outputs_fixture::TearDown();
  }

  // One cycle of pictures and AAC frames in pts order, each lent from one
  // buffer; with reuse the buffer is scribbled over after every call. It
  // lasts two whole HLS segments, so none of it is kept for the next cycle.
  container_bytes run_cycle(bool reuse) {
    container_bytes out;
    got = &out;
    reset_flv_splitters();
    reset_fmp4_splitters();
    reset_hls_segment_buffers();
    muxer_start();
    auto video = make_h264_frames(320, 240, 30, 15, 60, 900000);
    auto audio = make_aac_frames(94, 900000);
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
                       row{"ts", carried(kept.ts), carried(reused.ts)},
                       row{"hls", carried(kept.hls), carried(reused.hls)}}) {
    SCOPED_TRACE(r.name);
    EXPECT_GT(r.kept.size(), 10000u);
    EXPECT_TRUE(r.kept == r.reused);
  }
}
