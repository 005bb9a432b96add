// Audio path cost: CPU time per encoded audio-second of each codec through
// audio_encoder (period queue, split and interleave, rate conversion, staging,
// framing, the codec and the router call) against libavcodec's encoder for
// the same codec called directly on the same frames.
//
//   bench_audio_encode [--seconds N] [--rounds N]
//
// Both sides encode the same 48 kHz stereo tone, 1024-frame periods, at the
// same bit rate and output rate (48 kHz; MP3 at 44.1 kHz, where the path also
// converts the rate). The direct side is "aac", "libshine", "mp2", "ac3" and
// "libopus" (at the same complexity) fed frames of the codec's own size in
// its own sample format, packets received and dropped; preparing those frames
// is not timed, so the direct side is the codec alone. Rounds alternate between the sides so machine
// noise hits both alike; the medians are printed with their ratio.
// Build with -DCMAKE_BUILD_TYPE=RelWithDebInfo (or Release), no sanitizers.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/audio/audio_encoder.h"
#include "core/config/config.h"
#include "core/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<int16_t> tone(size_t frames) {
  std::vector<int16_t> pcm(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    auto v = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000 * double(i) / 48000)));
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  return pcm;
}

struct codec_case {
  const char* name;
  int aenc_codec;
  const char* encoder;
  int rate;
  int bit_rate;
};

// The project's path: one period pushed and pumped at a time.
double run_path(const codec_case& c, const std::vector<int16_t>& pcm) {
  audio_encoder e;
  e.open(0, 48000, c.rate, c.bit_rate, c.aenc_codec);
  const size_t period = 1024 * 4;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  double start = cpu_seconds();
  uint64_t pts = 900000;
  for (size_t at = 0; at + period <= pcm.size() * 2; at += period, pts += 1920) {
    e.push(bytes + at, period, pts);
    e.pump(false);
  }
  double spent = cpu_seconds() - start;
  e.close();
  return spent;
}

// libavcodec's encoder alone, on frames of its own size.
double run_direct(const codec_case& c, const std::vector<int16_t>& pcm) {
  const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
  if (!codec) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = c.rate;
  ctx->bit_rate = c.bit_rate;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  // The settings audio_encoder opens Opus with (its cheapest complexity).
  if (c.aenc_codec == audio_codec_opus) ctx->compression_level = 0;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return -1;
  }
  int n = ctx->frame_size > 0 ? ctx->frame_size : 1024;
  // The input prepared outside the timed loop, in the encoder's own format
  // (resampled by index for MP3's 44.1 kHz so both sides encode as many seconds).
  size_t frames = pcm.size() / 2 * size_t(c.rate) / 48000;
  AVFrame* frame = av_frame_alloc();
  frame->nb_samples = n;
  frame->format = ctx->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  double spent = 0;
  for (size_t at = 0; at + size_t(n) <= frames; at += size_t(n)) {
    av_frame_make_writable(frame);
    for (int i = 0; i < n; ++i) {
      size_t src = (at + size_t(i)) * 48000 / size_t(c.rate);
      int16_t l = pcm[2 * src], r = pcm[2 * src + 1];
      switch (ctx->sample_fmt) {
        case AV_SAMPLE_FMT_FLTP:
          reinterpret_cast<float*>(frame->data[0])[i] = l / 32768.0f;
          reinterpret_cast<float*>(frame->data[1])[i] = r / 32768.0f;
          break;
        case AV_SAMPLE_FMT_S16P:
          reinterpret_cast<int16_t*>(frame->data[0])[i] = l;
          reinterpret_cast<int16_t*>(frame->data[1])[i] = r;
          break;
        default:
          reinterpret_cast<int16_t*>(frame->data[0])[2 * i] = l;
          reinterpret_cast<int16_t*>(frame->data[0])[2 * i + 1] = r;
          break;
      }
    }
    double start = cpu_seconds();
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
    spent += cpu_seconds() - start;
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return spent;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  log_set_threshold(0);
  av_log_set_level(AV_LOG_QUIET);
  group_cfg().ai_samplerate = 48000;
  auto pcm = tone(size_t(seconds) * 48000);
  const codec_case cases[] = {
      {"AAC", 0, "aac", 48000, 128000},     {"MP3", 4, "libshine", 44100, 128000}, {"MP2", 6, "mp2", 48000, 192000},
      {"AC-3", 7, "ac3", 48000, 192000},    {"Opus", 10, "libopus", 48000, 96000},
  };
  std::printf("%-5s %16s %16s %7s   (CPU ms per encoded audio-second, median of %d rounds of %d s)\n", "codec",
              "audio_encoder", "libavcodec", "ratio", rounds, seconds);
  for (const auto& c : cases) {
    std::vector<double> path, direct;
    for (int r = 0; r < rounds; ++r) {
      path.push_back(run_path(c, pcm) / seconds * 1000);
      direct.push_back(run_direct(c, pcm) / seconds * 1000);
    }
    double p = median(path), d = median(direct);
    std::printf("%-5s %16.3f %16.3f %7.2f\n", c.name, p, d, d > 0 ? p / d : 0.0);
  }
  return 0;
}
