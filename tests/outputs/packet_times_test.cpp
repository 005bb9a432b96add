// Timestamps that libavformat would refuse, or abort on, never reach it: the
// outputs of stream 0 get pictures and AAC frames whose clocks misbehave (a
// stalled audio capture catching up in a burst, a clock stepping back, equal
// times), and raw packets without a pts, with a dts that goes back or stays,
// or with a pts below their dts go through the outputs' guard into real
// muxers. libavformat complains of nothing, the process lives, and ffprobe
// reads back every picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include "outputs/cycle_steps.h"
#include "outputs/muxer_slot_codec.h"
#include "outputs/output_types.h"
#include "outputs/packet_guard.h"
#include "tests/outputs/outputs_fixture.h"
#include "tests/outputs/test_frames.h"
#include "tests/support/process.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using bytes = std::vector<uint8_t>;

// libavformat's warnings and errors while a test runs.
std::mutex av_log_mutex;
std::string av_complaints;

void collect_av_log(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line(avcl, level, fmt, args, line, sizeof line, &prefix);
  // The FLV outputs write through a callback without seeking back.
  if (std::strstr(line, "Failed to update header")) return;
  std::fputs(line, stderr);  // an abort's last words among them
  std::lock_guard<std::mutex> lock(av_log_mutex);
  av_complaints += line;
}

bytes collected;

class packet_times : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    small_h264_stream0();
    collected.clear();
    av_complaints.clear();
    av_log_set_callback(collect_av_log);
  }
  void TearDown() override {
    av_log_set_callback(av_log_default_callback);
    outputs_fixture::TearDown();
  }

  std::string save(const std::string& name, const bytes& data) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
    return path;
  }

};

// Decoded pictures of the first video stream and decoded audio frames of the
// first audio stream, and anything ffprobe complained of.
struct probed {
  long pictures = -1;
  long audio_frames = -1;
  std::string complaints;
};

probed probe(const std::string& path) {
  probed p;
  for (const char* select : {"v:0", "a:0"}) {
    std::string out;
    int status = run_and_capture({"ffprobe", "-v", "error", "-select_streams", select, "-count_frames", "-show_entries",
                                  "stream=nb_read_frames", "-of", "csv=p=0", path},
                                 out, 60);
    long n = -1;
    // Streams of a programme are listed twice: the first line that is a number.
    std::string rest;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      if (n < 0 && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
        n = std::atol(line.c_str());
      else if (!line.empty() && !std::isdigit(static_cast<unsigned char>(line[0])))
        rest += line + "\n";
    }
    if (status != 0) rest += "ffprobe exit " + std::to_string(status) + "\n";
    (select[0] == 'v' ? p.pictures : p.audio_frames) = n;
    p.complaints += rest;
  }
  return p;
}

// One stream of pictures (30 a second, a key picture every second) and
// AAC frames. audio(i) gives the time audio frame i is stamped with and the
// time it reaches the outputs; the pictures reach them at their own times.
struct stamped {
  uint64_t pts, arrives;
};
struct timeline {
  const char* name;
  int pictures;
  std::function<uint64_t(int i)> picture;
  std::function<stamped(int i)> audio;
};

constexpr uint64_t first_pts = 900000;
constexpr uint64_t picture_ticks = 3000;
constexpr uint64_t audio_ticks = 1920;  // 1024 samples at 48 kHz

uint64_t regular_picture(int i) { return first_pts + uint64_t(i) * picture_ticks; }
stamped regular_audio(int i) {
  uint64_t t = first_pts + uint64_t(i) * audio_ticks;
  return {t, t};
}

// The audio capture thread starved of CPU, each period stamped when it is
// read: held up from 0.5 s to 1.9 s, it reads one period and is held up again
// until 2.6 s, when it reads the rest of what waited in the device at once.
// The pictures go on meanwhile, and the key picture at 2 s leaves
// libavformat's queue with no audio behind it.
stamped starved_audio(int i) {
  const uint64_t held = first_pts + 45000, read_one = first_pts + 171000, resumed = first_pts + 234000;
  stamped r = regular_audio(i);
  if (r.pts < held) return r;
  if (r.pts < held + audio_ticks) return {read_one, read_one};
  if (r.pts < resumed) return {resumed + uint64_t(i % 64), resumed};
  return r;
}

const timeline timelines[] = {
    {"regular clocks", 90, regular_picture, regular_audio},
    {"audio starved, read in bursts", 150, regular_picture, starved_audio},
    // A clock stepping back 300 ms halfway.
    {"audio clock steps back", 90, regular_picture,
     [](int i) {
       stamped r = regular_audio(i);
       if (i >= 50) r.pts -= 27000;
       return r;
     }},
    {"pictures with equal times", 90, [](int i) { return regular_picture(i - (i % 3 == 2 ? 1 : 0)); }, regular_audio},
    // A slow machine: the sound reaches the outputs 600 ms before the
    // pictures of its instant, so what comes before the first picture was
    // heard after it.
    {"audio ahead of the pictures", 90, regular_picture,
     [](int i) {
       stamped r = regular_audio(i);
       r.pts += 30000;
       r.arrives = r.pts - 54000;
       return r;
     }},
};

struct output_row {
  const char* name;
  int type;
  const char* file;  // the stream as ffprobe reads it
};

void push_collected(int stream, const uint8_t* data, size_t length, int, follow_on) {
  if (stream == 0) collected.insert(collected.end(), data, data + length);
}
void push_collected_ts(int stream, const uint8_t* data, size_t length) { push_collected(stream, data, length, 0, follow_on::same); }

const output_row outputs[] = {
    {"fmp4", output_fmp4, "b.mp4"},
    {"flv", output_flv, "b.flv"},
    {"ts", output_ts, "b.ts"},
};

// The output of stream 0 as the slot opens it, from its first parameter-set
// block: H.264 320x240 at 30 fps with AAC at 48 kHz.
muxer_params stream0_params(int type, const bytes& parameter_sets) {
  muxer_params p = usable_params(type);
  p.audio_enabled = 1;
  p.video_extradata = parameter_sets;
  uint8_t config[2];
  make_aac_config(0, 48000, 2, config);
  p.audio_extradata.assign(config, config + 2);
  return p;
}

// Each timeline into each output, with the flush that an HLS or record cut
// makes at every parameter-set block.
TEST_F(packet_times, misbehaving_clocks_reach_no_muxer_and_every_picture_plays) {
  http_sinks web;
  web.push_fmp4 = push_collected;
  web.push_flv = push_collected;
  web.push_ts = push_collected_ts;
  install_http_sinks(web);
  for (const output_row& out : outputs) {
    for (const timeline& t : timelines) {
      SCOPED_TRACE(std::string(out.name) + ": " + t.name);
      collected.clear();
      av_complaints.clear();
      reset_flv_splitters();
      reset_fmp4_splitters();
      auto frames = make_h264_frames(320, 240, 30, 30, t.pictures, first_pts);
      std::vector<test_frame> pictures;
      bytes sets;
      for (auto& f : frames) {
        if (f.kind == 2) {
          if (sets.empty()) sets = f.data;
          continue;
        }
        f.pts = t.picture(int(pictures.size()));
        pictures.push_back(f);
      }
      auto muxer = create_ffmpeg_muxer();
      ASSERT_EQ(muxer->open(stream0_params(out.type, sets)), 0);
      const int audio_count = int((t.pictures * picture_ticks) / audio_ticks);
      auto audio = make_aac_frames(audio_count, first_pts);
      std::vector<uint64_t> arrives;
      for (int i = 0; i < audio_count; ++i) {
        stamped when = t.audio(i);
        audio[size_t(i)].pts = when.pts;
        arrives.push_back(when.arrives);
      }
      size_t a = 0;
      for (const auto& f : pictures) {
        for (; a < audio.size() && arrives[a] <= f.pts; ++a)
          EXPECT_EQ(muxer->write_audio(audio[a].data.data(), audio[a].data.size(), int64_t(audio[a].pts)), 0);
        if (f.kind == 1) muxer->flush();
        EXPECT_EQ(muxer->write_video(f.data.data(), f.data.size(), f.kind, int64_t(f.pts)), 0);
      }
      muxer.reset();
      EXPECT_EQ(av_complaints, "");
      probed p = probe(save(out.file, collected));
      EXPECT_EQ(p.pictures, long(pictures.size()));
      EXPECT_GT(p.audio_frames, audio_count / 2);
      EXPECT_EQ(p.complaints, "");
    }
  }
}

// Raw packets straight into the containers through the guard, as every
// output's write does: what each sequence breaks is mended, libavformat
// writes all of it without a complaint, and the file reads back whole.
struct raw_packet {
  int64_t pts, dts;
};
constexpr int64_t none = AV_NOPTS_VALUE;

struct sequence_row {
  const char* name;
  std::vector<raw_packet> packets;  // video, 1/90000, one picture each
  int mended;
};

const sequence_row sequences[] = {
    {"no pts", {{3000, 3000}, {none, 6000}, {none, none}, {12000, 12000}}, 2},
    {"dts goes back", {{3000, 3000}, {6000, 6000}, {4500, 4500}, {12000, 12000}}, 1},
    {"equal dts", {{3000, 3000}, {6000, 6000}, {6000, 6000}, {12000, 12000}}, 1},
    {"pts below dts", {{3000, 3000}, {5000, 6000}, {9000, 9000}, {12000, 12000}}, 1},
    {"dts inside the previous packet", {{3000, 3000}, {6000, 6000}, {7000, 7000}, {12000, 12000}}, 1},
};

struct container_row {
  const char* name;
  const AVOutputFormat* format;
  const char* options;
};

TEST_F(packet_times, guard_mends_each_bad_sequence_before_a_real_muxer) {
  auto pictures = make_h264_frames(320, 240, 30, 15, 4, first_pts);
  std::vector<test_frame> shown;
  bytes sets;
  for (auto& f : pictures)
    if (f.kind == 2)
      sets = f.data;
    else
      shown.push_back(f);
  ASSERT_EQ(shown.size(), 4u);
  const container_row containers[] = {
      {"fragmented mp4", av_guess_format("mp4", nullptr, nullptr), "frag_keyframe+dash+delay_moov+skip_sidx+skip_trailer"},
      {"flv", av_guess_format("flv", nullptr, nullptr), nullptr},
      {"mpegts", output_format(output_info(output_ts)), nullptr},
  };
  for (const container_row& c : containers) {
    ASSERT_NE(c.format, nullptr) << c.name;
    for (const sequence_row& seq : sequences) {
      SCOPED_TRACE(std::string(c.name) + ": " + seq.name);
      av_complaints.clear();
      std::string path = root_ + "/raw." + std::string(c.name == std::string("mpegts") ? "ts" : c.format->name);
      AVFormatContext* ctx = nullptr;
      ASSERT_GE(avformat_alloc_output_context2(&ctx, c.format, nullptr, path.c_str()), 0);
      AVStream* st = avformat_new_stream(ctx, nullptr);
      st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
      st->codecpar->codec_id = AV_CODEC_ID_H264;
      st->codecpar->width = 320;
      st->codecpar->height = 240;
      st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::copy(sets.begin(), sets.end(), st->codecpar->extradata);
      st->codecpar->extradata_size = int(sets.size());
      st->time_base = AVRational{1, 90000};
      ASSERT_GE(avio_open(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
      AVDictionary* opts = nullptr;
      if (c.options) av_dict_set(&opts, "movflags", c.options, 0);
      ASSERT_GE(avformat_write_header(ctx, &opts), 0);
      av_dict_free(&opts);
      packet_guard guard;
      guard.reset(ctx->nb_streams);
      AVPacket* pkt = av_packet_alloc();
      for (size_t i = 0; i < seq.packets.size(); ++i) {
        av_new_packet(pkt, int(shown[i].data.size()));
        std::copy(shown[i].data.begin(), shown[i].data.end(), pkt->data);
        pkt->stream_index = st->index;
        if (shown[i].kind == 1) pkt->flags |= AV_PKT_FLAG_KEY;
        // The container's own time base, as every output rescales to it.
        auto in_base = [&](int64_t t) { return t == none ? none : av_rescale_q(t, AVRational{1, 90000}, st->time_base); };
        pkt->pts = in_base(seq.packets[i].pts);
        pkt->dts = in_base(seq.packets[i].dts);
        pkt->duration = av_rescale_q(3000, AVRational{1, 90000}, st->time_base);
        guard.mend(ctx, pkt);
        EXPECT_GE(av_interleaved_write_frame(ctx, pkt), 0) << "packet " << i;
      }
      av_packet_free(&pkt);
      EXPECT_GE(av_write_trailer(ctx), 0);
      avio_closep(&ctx->pb);
      avformat_free_context(ctx);
      EXPECT_EQ(guard.mended(), uint64_t(seq.mended));
      EXPECT_EQ(av_complaints, "");
      probed p = probe(path);
      EXPECT_EQ(p.pictures, long(seq.packets.size()));
      EXPECT_EQ(p.complaints, "");
    }
  }
}

}  // namespace
