// MPEG-TS muxing cost: the own muxer against libavformat's "mpegts" on the same
// 1080p25 frames (8 Mbit/s H.264 sizes, GOP 25, plus 128 kbit/s AAC in ADTS),
// both writing into a counting sink through libavformat.
//
// Prints bytes per second, frames per second and the throughput ratio (medians
// of the rounds, interleaved so machine noise hits both alike), instructions
// per video frame where perf counters are readable, and whether both outputs
// are byte-identical (they must be, with the time-and-date table switched off).
//
// Stable instruction counts (manual step; perf counters are often closed in
// containers):
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*mux_all*' ./bench_mpegts_mux --only own
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*mux_all*' ./bench_mpegts_mux --only ffmpeg
// then divide each run's total Ir by the printed video frame count. Debian's
// libavcodec pulls in libhwy, whose start-up uses rdtscp, which valgrind 3.19
// cannot run (SIGILL); there, use `perf stat -e instructions:u` on the two
// --only runs, or a libavcodec built without libjxl.
// Build with -DCMAKE_BUILD_TYPE=Release and without sanitizers for figures.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "outputs/mpegts/ts_format.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

namespace {

struct frame {
  std::vector<uint8_t> data;
  int stream;
  int64_t pts;
  bool key;
};

// Bytes that never form a start code, so NAL scans behave as on real slices.
void fill_slice(std::vector<uint8_t>& v, size_t n, std::mt19937& rng) {
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(rng() % 255 + 1));
}

std::vector<frame> make_frames(int seconds) {
  std::mt19937 rng(1);
  std::vector<frame> out;
  const int fps = 25;
  const size_t per_second = 8000000 / 8;
  // In a GOP of 25 the key picture is about five times a delta picture.
  const size_t delta = per_second / (24 + 5);
  const size_t key = delta * 5;
  static const uint8_t head[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27,
                                 0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0,
                                 0, 0, 0, 1, 0x06, 0x05, 0x10, 0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                                 0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef, 0x80};
  size_t audio = 0;
  for (int i = 0; i < seconds * fps; ++i) {
    const int64_t pts = i * 3600LL;
    while (audio * 1920 <= static_cast<size_t>(pts)) {
      frame a{{}, 1, static_cast<int64_t>(audio) * 1920, true};
      const size_t n = 341;
      const uint8_t adts[7] = {0xff, 0xf1, 0x4c, 0x80, static_cast<uint8_t>(n >> 3), static_cast<uint8_t>(n << 5 | 0x1f), 0xfc};
      a.data.reserve(n);
      a.data.insert(a.data.end(), adts, adts + 7);
      fill_slice(a.data, n - 7, rng);
      out.push_back(std::move(a));
      ++audio;
    }
    frame v{{}, 0, pts, i % fps == 0};
    if (v.key) {
      v.data.reserve(key + 64);
      v.data.insert(v.data.end(), head, head + sizeof head);
      const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
      v.data.insert(v.data.end(), idr, idr + sizeof idr);
      fill_slice(v.data, key, rng);
    } else {
      const uint8_t p[] = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
      v.data.reserve(delta + 8);
      v.data.insert(v.data.end(), p, p + sizeof p);
      fill_slice(v.data, delta, rng);
    }
    out.push_back(std::move(v));
  }
  return out;
}

struct counting_sink {
  int64_t bytes = 0;
  uint32_t crc = 0;
};

int count_write(void* opaque, uint8_t* data, int size) {
  auto* s = static_cast<counting_sink*>(opaque);
  s->bytes += size;
  s->crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), s->crc, data, size);
  return size;
}

int count_write_fast(void* opaque, uint8_t*, int size) {
  static_cast<counting_sink*>(opaque)->bytes += size;
  return size;
}

// Muxes every frame as the box's ts output does; returns false on failure.
__attribute__((noinline)) bool mux_all(const AVOutputFormat* format, const std::vector<frame>& frames,
                                       counting_sink& sink, bool with_crc, bool own) {
  AVFormatContext* s = nullptr;
  if (avformat_alloc_output_context2(&s, format, nullptr, nullptr) < 0) return false;
  auto* buf = static_cast<uint8_t*>(av_malloc(8192));
  s->pb = avio_alloc_context(buf, 8084, 1, &sink, nullptr, with_crc ? count_write : count_write_fast, nullptr);
  s->flags |= AVFMT_FLAG_CUSTOM_IO;
  s->max_delay = 300000;
  AVStream* v = avformat_new_stream(s, nullptr);
  v->id = 0x100;
  v->time_base = AVRational{1, 90000};
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id = AV_CODEC_ID_H264;
  v->codecpar->width = 1920;
  v->codecpar->height = 1080;
  v->avg_frame_rate = AVRational{25, 1};
  AVStream* a = avformat_new_stream(s, nullptr);
  a->id = 0x101;
  a->time_base = AVRational{1, 90000};
  a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codecpar->codec_id = AV_CODEC_ID_AAC;
  a->codecpar->sample_rate = 48000;
  av_channel_layout_default(&a->codecpar->ch_layout, 2);
  a->codecpar->frame_size = 1024;
  av_dict_set(&s->metadata, "service_name", "bench", 0);
  av_dict_set(&s->metadata, "service_provider", "encoderd", 0);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "mpegts_service_id", "1", 0);
  if (own) av_dict_set(&opts, "time_zone", "23", 0);
  bool ok = avformat_write_header(s, &opts) >= 0;
  av_dict_free(&opts);
  AVPacket* p = av_packet_alloc();
  for (size_t i = 0; ok && i < frames.size(); ++i) {
    const frame& f = frames[i];
    p->stream_index = f.stream;
    p->data = const_cast<uint8_t*>(f.data.data());
    p->size = static_cast<int>(f.data.size());
    p->pts = p->dts = f.pts;
    p->flags = f.key ? AV_PKT_FLAG_KEY : 0;
    ok = av_interleaved_write_frame(s, p) >= 0;
  }
  av_packet_free(&p);
  if (ok) ok = av_write_trailer(s) >= 0;
  av_freep(&s->pb->buffer);
  avio_context_free(&s->pb);
  avformat_free_context(s);
  return ok;
}

struct instruction_counter {
  int fd = -1;
  instruction_counter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~instruction_counter() {
    if (fd >= 0) close(fd);
  }
  void start() {
    if (fd < 0) return;
    ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  }
  int64_t stop() {
    if (fd < 0) return -1;
    ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    int64_t n = 0;
    if (read(fd, &n, sizeof n) != sizeof n) return -1;
    return n;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int seconds = 20;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<frame> frames = make_frames(seconds);
  const size_t video_frames = std::count_if(frames.begin(), frames.end(), [](const frame& f) { return f.stream == 0; });
  const AVOutputFormat* own = own_mpegts_format();
  const AVOutputFormat* theirs = av_guess_format("mpegts", nullptr, nullptr);
  if (!theirs || theirs == own) {
    std::fprintf(stderr, "libavformat's mpegts muxer not found\n");
    return 1;
  }
  std::printf("frames: %zu video (1080p25, 8 Mbit/s sizes), %zu audio, %d rounds\n", video_frames,
              frames.size() - video_frames, rounds);

  if (!only.empty()) {
    counting_sink sink;
    if (!mux_all(only == "own" ? own : theirs, frames, sink, false, only == "own")) return 1;
    std::printf("%s: %lld bytes\n", only.c_str(), static_cast<long long>(sink.bytes));
    return 0;
  }

  // Output validity: with the time-and-date table off both write the same bytes.
  counting_sink own_check, their_check;
  if (!mux_all(own, frames, own_check, true, true) || !mux_all(theirs, frames, their_check, true, false)) {
    std::fprintf(stderr, "muxing failed\n");
    return 1;
  }
  const bool identical = own_check.bytes == their_check.bytes && own_check.crc == their_check.crc;
  std::printf("output: own %lld bytes, ffmpeg %lld bytes, %s\n", static_cast<long long>(own_check.bytes),
              static_cast<long long>(their_check.bytes), identical ? "byte-identical" : "DIFFERENT");

  instruction_counter counter;
  std::vector<double> own_s, their_s, own_ins, their_ins;
  for (int r = 0; r < rounds; ++r) {
    for (int which = 0; which < 2; ++which) {
      const bool is_own = (which == 0) == (r % 2 == 0);
      counting_sink sink;
      counter.start();
      const auto t0 = std::chrono::steady_clock::now();
      mux_all(is_own ? own : theirs, frames, sink, false, is_own);
      const auto t1 = std::chrono::steady_clock::now();
      const int64_t ins = counter.stop();
      const double s = std::chrono::duration<double>(t1 - t0).count();
      (is_own ? own_s : their_s).push_back(s);
      if (ins >= 0) (is_own ? own_ins : their_ins).push_back(static_cast<double>(ins));
    }
  }
  const double bytes = static_cast<double>(own_check.bytes);
  const double mo = median(own_s), mf = median(their_s);
  std::printf("own    : %8.1f MB/s  %9.0f frames/s\n", bytes / mo / 1e6, video_frames / mo);
  std::printf("ffmpeg : %8.1f MB/s  %9.0f frames/s\n", bytes / mf / 1e6, video_frames / mf);
  std::printf("throughput ratio own/ffmpeg: %.2f (goal >= 2.00)\n", mf / mo);
  if (!own_ins.empty() && !their_ins.empty())
    std::printf("instructions per video frame (whole libavformat path): own %.1f k, ffmpeg %.1f k (goal <= 51 k)\n",
                median(own_ins) / video_frames / 1e3, median(their_ins) / video_frames / 1e3);
  else
    std::printf("instructions per video frame: perf counters not readable here; see the callgrind step above\n");
  return identical ? 0 : 2;
}
