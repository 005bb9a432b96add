// The live HTTP outputs with audio on: the capture thread pumps the audio
// encoders before each picture, and the audio it gets then was heard about
// 160 ms before the picture was taken. A picture handed to the outputs must
// still reach the HTTP clients in the same pass, not once later audio comes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture/audio_path.h"
#include "capture/frame_router.h"
#include "capture/frame_sink.h"
#include "core/codec/nal_scan.h"
#include "core/startup_gate.h"
#include "outputs/server_sinks.h"
#include "outputs/cycle_steps.h"
#include "outputs/flv_splitter.h"
#include "outputs/muxer_routing.h"
#include "servers/web/http_service.h"
#include "servers/web/http_stream.h"
#include "tests/media/recording_service.h"
#include "tests/outputs/outputs_fixture.h"
#include "tests/outputs/test_frames.h"
#include "tests/support/process.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr uint64_t first_picture_pts = 900000;
constexpr uint64_t audio_lag = 14400;   // 160 ms in 90 kHz ticks
constexpr uint64_t audio_lead = 27000;  // audio heard 300 ms before the first picture
constexpr int picture_count = 60;       // two seconds at 30 pictures a second
constexpr int audio_frame_count = 125;  // 1024 samples at 48 kHz each: the pictures' span and more
constexpr conn_id client = 140;         // the one HTTP client of the output under test

// The capture thread's audio: the encoders hand over, each time they are
// pumped, the frames heard up to audio_lag before the picture about to go.
struct audio_feed {
  std::vector<test_frame> frames;
  size_t next = 0;
  uint64_t picture_pts = 0;
  int early_after_first = 0;  // frames heard before the first picture, handed over after it
};
audio_feed* feed = nullptr;

void pump_audio(int group) {
  for (; feed->next < feed->frames.size(); ++feed->next) {
    const test_frame& f = feed->frames[feed->next];
    if (f.pts + audio_lag > feed->picture_pts) break;
    if (f.pts < first_picture_pts && feed->picture_pts > first_picture_pts) ++feed->early_after_first;
    on_aac_frame(group, f.data.data(), f.data.size(), f.pts);
  }
}

// What libavformat warned about or refused while the stream ran.
std::vector<std::string>* muxer_warnings = nullptr;

void note_warning(void* context, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING || !muxer_warnings) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
  muxer_warnings->push_back(line);
}

// The body the client got so far: every message after the head.
std::string body_of(const std::vector<std::string>& sent) {
  std::string body;
  for (size_t i = 1; i < sent.size(); ++i) body += sent[i];
  return body;
}

// Calls f(pes) for each PES that starts in the TS bytes, with at least the
// header's first 14 bytes in the packet.
template <typename F>
void each_pes_start(const std::string& ts, F f) {
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + off);
    if (p[0] != 0x47 || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
    size_t at = 4;
    if (p[3] & 0x20) at += 1 + size_t(p[4]);
    if (at + 14 > 188) continue;
    const uint8_t* pes = p + at;
    if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1) f(pes);
  }
}

// Calls f(tag) for each whole tag of the FLV bytes.
template <typename F>
void each_flv_tag(const std::string& flv, F f) {
  if (flv.size() < 13 || flv.compare(0, 3, "FLV") != 0) return;
  const auto* b = reinterpret_cast<const uint8_t*>(flv.data());
  for (size_t at = 13; at + 11 <= flv.size();) {
    size_t size = size_t(b[at + 1]) << 16 | size_t(b[at + 2]) << 8 | b[at + 3];
    if (at + 11 + size + 4 > flv.size()) return;
    f(b + at, size);
    at += 11 + size + 4;
  }
}

// The PTS (90 kHz) of each video PES (stream ids 0xe0-0xef) that starts in the TS bytes.
std::vector<int64_t> ts_picture_stamps(const std::string& ts) {
  std::vector<int64_t> stamps;
  each_pes_start(ts, [&](const uint8_t* pes) {
    if ((pes[3] & 0xf0) != 0xe0 || !(pes[7] & 0x80)) return;
    const uint8_t* t = pes + 9;
    stamps.push_back(int64_t(t[0] >> 1 & 7) << 30 | int64_t(t[1]) << 22 | int64_t(t[2] >> 1) << 15 |
                     int64_t(t[3]) << 7 | int64_t(t[4] >> 1));
  });
  return stamps;
}

// The timestamps (ms) of the FLV video tags that carry a picture (AVC NAL
// units, not the sequence header).
std::vector<int64_t> flv_picture_stamps(const std::string& flv) {
  std::vector<int64_t> stamps;
  each_flv_tag(flv, [&](const uint8_t* tag, size_t size) {
    if ((tag[0] & 0x1f) == 9 && size >= 2 && tag[12] == 1)
      stamps.push_back(int64_t(tag[7]) << 24 | int64_t(tag[4]) << 16 | int64_t(tag[5]) << 8 | tag[6]);
  });
  return stamps;
}

// Whether the bytes carry audio: an audio PES (stream ids 0xc0-0xdf) in TS,
// an audio tag in FLV.
bool carries_audio(const std::string& bytes, bool flv) {
  bool audio = false;
  if (flv) each_flv_tag(bytes, [&](const uint8_t* tag, size_t) { audio |= (tag[0] & 0x1f) == 8; });
  else each_pes_start(bytes, [&](const uint8_t* pes) { audio |= (pes[3] & 0xe0) == 0xc0; });
  return audio;
}

// The whole ADTS frames of the audio PES (stream ids 0xc0-0xdf) in TS bytes.
int adts_frames_in_ts(const std::string& ts) {
  int audio_pid = -1;
  std::string es;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + off);
    if (p[0] != 0x47 || !(p[3] & 0x10)) continue;
    int pid = (p[1] & 0x1f) << 8 | p[2];
    size_t at = 4;
    if (p[3] & 0x20) at += 1 + size_t(p[4]);
    if (at >= 188) continue;
    const uint8_t* payload = p + at;
    bool start = (p[1] & 0x40) != 0;
    if (start && at + 9 <= 188 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 &&
        (payload[3] & 0xe0) == 0xc0) {
      audio_pid = pid;
      at += 9 + size_t(payload[8]);
    } else if (pid != audio_pid) {
      continue;
    }
    if (at < 188) es.append(ts, off + at, 188 - at);
  }
  int frames = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(es.data());
  for (size_t at = 0; at + 7 <= es.size() && b[at] == 0xff && (b[at + 1] & 0xf0) == 0xf0;) {
    size_t length = size_t(b[at + 3] & 3) << 11 | size_t(b[at + 4]) << 3 | b[at + 5] >> 5;
    if (length < 7 || at + length > es.size()) break;
    ++frames;
    at += length;
  }
  return frames;
}

class live_latency : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    saved_steps_ = audio_path();
    saved_outputs_ = *current_frame_sink(frame_sink_place::outputs);
    small_h264_stream0();
    group_cfg().ai_samplerate = 48000;
    startup_gate.store(false);
    install_output_sinks();
    fresh_http_stream();
    feed = &feed_;
    reset_flv_splitters();
  }
  void TearDown() override {
    muxer_stop();
    av_log_set_callback(av_log_default_callback);
    muxer_warnings = nullptr;
    feed = nullptr;
    install_http_stream(nullptr);
    install_http_sinks(http_sinks{});  // the next test runs without a web server again
    audio_path() = saved_steps_;
    install_frame_sink(frame_sink_place::outputs, saved_outputs_);
    outputs_fixture::TearDown();
  }

  // Starts a cycle and hands its pictures over as the capture thread does
  // (the audio encoders pumped first, then the picture to every output);
  // after each picture, after(picture's pts) looks at what the client has.
  // The caller ends the cycle (muxer_stop).
  template <typename After>
  void run(After after) {
    auto pictures = make_h264_frames(320, 240, 30, 15, picture_count, first_picture_pts);
    feed_.frames = make_aac_frames(audio_frame_count, first_picture_pts - audio_lead);
    feed_.next = 0;
    feed_.early_after_first = 0;
    muxer_start();
    for (const auto& f : pictures) {
      feed_.picture_pts = f.pts;
      on_video_frame(0, codec_id_h264, f.data.data(), f.data.size(), f.kind, f.pts);
      if (f.kind != frame_kind_parameter_sets) after(f.pts);
    }
  }

  std::string body() { return body_of(service_.sent[client]); }

  // An HTTP server side with no client and nothing gathered, and its socket
  // service with nothing sent.
  void fresh_http_stream() {
    install_http_stream(nullptr);
    stream_ = std::make_unique<http_stream>(&routes_, &service_);
    service_.sent.clear();
    install_http_stream(stream_.get());
    audio_path().pump_audio_encoders = pump_audio;
  }

  audio_path_steps saved_steps_;
  frame_sink saved_outputs_;
  recording_service service_;
  http_service routes_;
  std::unique_ptr<http_stream> stream_;
  audio_feed feed_;
};

// One row per output and audio setting: once a picture is handed over, the
// newest picture in the client's bytes is that one, at its own distance from
// the first.
TEST_F(live_latency, each_picture_reaches_the_http_client_as_it_is_handed_over) {
  struct row {
    const char* name;
    bool flv;
    bool audio;
  };
  const row rows[] = {
      {"HTTP-TS with audio", false, true},
      {"HTTP-TS video only", false, false},
      {"HTTP-FLV with audio", true, true},
      {"HTTP-FLV video only", true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stream_config& s = group_cfg().streams[0];
    s.http_ts_enable = r.flv ? 0 : 1;
    s.http_flv_enable = r.flv ? 1 : 0;
    group_cfg().ai_samplerate = r.audio ? 48000 : 0;
    fresh_http_stream();
    reset_flv_splitters();
    if (r.flv) stream_->request_flv(0, client);
    else stream_->request_ts(0, client);

    // The pictures that had not reached the client when they were handed
    // over, each with the newest picture the client had then.
    std::string late;
    int late_count = 0;
    run([&](uint64_t pts) {
      const int64_t since_first = int64_t(pts - first_picture_pts);  // 90 kHz
      std::string got = body();
      std::vector<int64_t> stamps = r.flv ? flv_picture_stamps(got) : ts_picture_stamps(got);
      // FLV stamps are whole milliseconds, rounded: within one of the exact time.
      int64_t want = r.flv ? since_first / 90 : since_first;
      if (!stamps.empty() && std::llabs(stamps.back() - stamps.front() - want) <= (r.flv ? 1 : 0)) return;
      if (late_count++ < 3)
        late += " +" + std::to_string(want) + " (newest " +
                (stamps.empty() ? std::string("none") : "+" + std::to_string(stamps.back() - stamps.front())) + ")";
    });
    muxer_stop();
    EXPECT_EQ(late_count, 0) << "pictures not yet at the client when handed over, at" << late
                             << (r.flv ? " ms" : " ticks") << " from the first";
    EXPECT_EQ(carries_audio(body(), r.flv), r.audio);
  }
}

// When the cycle ends, the TS bytes written after the last picture (its
// trailing audio) reach the client then, not with the next cycle's first
// picture: every audio frame the open output was handed is in the client's
// bytes once the output has closed.
TEST_F(live_latency, the_last_ts_bytes_reach_the_client_when_the_output_closes) {
  group_cfg().streams[0].http_ts_enable = 1;
  fresh_http_stream();
  stream_->request_ts(0, client);
  size_t handed_before_open = 0;
  bool opened = false;
  run([&](uint64_t) {
    if (!opened) handed_before_open = feed_.next;
    opened = true;
  });
  const int handed = int(feed_.next - handed_before_open);
  const int before_close = adts_frames_in_ts(body());
  muxer_stop();
  // Some audio trails the last picture, so the close has something to bring.
  ASSERT_LT(before_close, handed);
  EXPECT_EQ(adts_frames_in_ts(body()), handed);
  EXPECT_EQ(body().size() % 188, 0u);
}

// The audio heard before the first picture reaches the FLV output after that
// picture: the output starts without a refused packet, and a player finds both
// streams in what the client got.
TEST_F(live_latency, flv_starts_cleanly_when_earlier_audio_comes_after_the_first_picture) {
  group_cfg().streams[0].http_flv_enable = 1;
  stream_->request_flv(0, client);
  std::vector<std::string> warnings;
  muxer_warnings = &warnings;
  av_log_set_callback(note_warning);
  run([](uint64_t) {});
  // A container closing on a stream that cannot seek back warns of its own.
  av_log_set_callback(av_log_default_callback);
  muxer_warnings = nullptr;
  muxer_stop();
  ASSERT_GT(feed_.early_after_first, 0);
  std::string all;
  for (const auto& w : warnings) all += w;
  EXPECT_TRUE(warnings.empty()) << all;

  std::string got = body();
  ASSERT_FALSE(flv_picture_stamps(got).empty());
  std::string path = root_ + "/start.flv";
  std::ofstream(path, std::ios::binary) << got;
  std::string out;
  EXPECT_EQ(run_and_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_type,codec_name,nb_read_frames", "-of", "default=nw=1", path},
                            out, 30),
            0)
      << out;
  EXPECT_NE(out.find("codec_name=h264\ncodec_type=video\nnb_read_frames=60"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=aac\ncodec_type=audio\n"), std::string::npos) << out;
}

}  // namespace
