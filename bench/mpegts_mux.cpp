// MPEG-TS muxing cost: the own muxer against libavformat's "mpegts" on the same
// 1080p25 frames (8 Mbit/s H.264 sizes, GOP 25, plus 128 kbit/s AAC in ADTS).
//
// Both sides get the same stream, the same write call, the same AVIO buffer
// and write callback, and the same options; the own muxer's time-and-date
// table, which libavformat's muxer does not have, is switched off so both
// write the same bytes (checked on every run). Only the muxing loop is
// timed and counted: every frame through the write call, then the trailer.
// Opening and closing the contexts is outside it.
//
//   bench_mpegts_mux [--seconds N] [--rounds N] [--write direct|interleaved] [--buffer BYTES]
//                    [--callgrind [--preload LIB]]
//
// --write direct (default) hands each frame to av_write_frame, which passes
// the caller's bytes straight to the muxer, so the figures are the muxers'
// own. --write interleaved uses av_interleaved_write_frame, as the box's ts
// output does: every frame is copied into the interleaving queue first, the
// same copy on both sides. Its wall times then mostly measure the C
// library's heap, not muxing: next to libavformat's muxer's own per-picture
// copy (made to put an access unit delimiter in front) the queue's copies
// trip glibc's mmap and trim thresholds, and that side's time goes to page
// faults (GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=67108864
// brings it back in line) while its instruction count grows only by the copies.
// --buffer is the declared AVIO buffer size (default 8084, the ts output's).
//
// Prints ns per video frame for each side (medians of interleaved rounds, so
// machine noise hits both alike) and their ratio. With --callgrind it also runs
// itself under valgrind once per side, collecting only inside mux_loop
// (--collect-atstart=no --toggle-collect=*mux_loop*), and prints instructions
// per video frame; the two counts come from the same run and the same
// valgrind, so glibc's memcpy variant is the same on both sides. Debian's
// libavcodec pulls in libhwy, whose start-up runs RDTSCP, which valgrind 3.19
// cannot decode (SIGILL): pass --preload with a library that replaces
// hwy::platform::TimerResolution() (the machine's callgrind tool notes give one).
// The same count by hand, for one side (--only ffmpeg for the other):
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*mux_loop*' ./bench_mpegts_mux --only own
// then divide the "Collected" total by the printed video frame count.
// Build with -DCMAKE_BUILD_TYPE=RelWithDebInfo (or Release), no sanitizers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
  bool with_crc = false;
};

int count_write(void* opaque, uint8_t* data, int size) {
  auto* s = static_cast<counting_sink*>(opaque);
  s->bytes += size;
  if (s->with_crc) s->crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), s->crc, data, size);
  return size;
}

struct run_config {
  bool interleaved = false;
  int buffer = 8084;
};

// An output context as the box's ts output opens one, header written.
AVFormatContext* open_muxer(const AVOutputFormat* format, counting_sink& sink, const run_config& cfg, bool own) {
  AVFormatContext* s = nullptr;
  if (avformat_alloc_output_context2(&s, format, nullptr, nullptr) < 0) return nullptr;
  auto* buf = static_cast<uint8_t*>(av_malloc(cfg.buffer));
  s->pb = avio_alloc_context(buf, cfg.buffer, 1, &sink, nullptr, count_write, nullptr);
  s->flags |= AVFMT_FLAG_CUSTOM_IO;
  s->max_delay = 300000;
  s->max_interleave_delta = 500000;
  AVStream* v = avformat_new_stream(s, nullptr);
  v->id = 0x100;
  v->time_base = AVRational{1, 90000};
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id = AV_CODEC_ID_H264;
  v->codecpar->bit_rate = 8000000;
  v->codecpar->width = 1920;
  v->codecpar->height = 1080;
  v->avg_frame_rate = v->r_frame_rate = AVRational{25, 1};
  AVStream* a = avformat_new_stream(s, nullptr);
  a->id = 0x101;
  a->time_base = AVRational{1, 90000};
  a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codecpar->codec_id = AV_CODEC_ID_AAC;
  a->codecpar->bit_rate = 128000;
  a->codecpar->sample_rate = 48000;
  av_channel_layout_default(&a->codecpar->ch_layout, 2);
  a->codecpar->frame_size = 1024;
  av_dict_set(&s->metadata, "service_name", "bench", 0);
  av_dict_set(&s->metadata, "service_provider", "encoderd", 0);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "mpegts_transport_stream_id", "1", 0);
  av_dict_set(&opts, "mpegts_pmt_start_pid", "4096", 0);
  av_dict_set(&opts, "mpegts_start_pid", "256", 0);
  av_dict_set(&opts, "tables_version", "0", 0);
  av_dict_set(&opts, "mpegts_original_network_id", "65281", 0);
  av_dict_set(&opts, "mpegts_service_id", "1", 0);
  // The time-and-date table is the own muxer's addition; off, both write the same bytes.
  if (own) av_dict_set(&opts, "time_zone", "23", 0);
  const int ret = avformat_write_header(s, &opts);
  av_dict_free(&opts);
  if (ret < 0) {
    av_freep(&s->pb->buffer);
    avio_context_free(&s->pb);
    avformat_free_context(s);
    return nullptr;
  }
  return s;
}

void close_muxer(AVFormatContext* s) {
  av_freep(&s->pb->buffer);
  avio_context_free(&s->pb);
  avformat_free_context(s);
}

// The measured part: every frame through the write call, then the trailer.
// Its name is what callgrind's --toggle-collect matches.
__attribute__((noinline)) bool mux_loop(AVFormatContext* s, AVPacket* p, const std::vector<frame>& frames,
                                        bool interleaved) {
  bool ok = true;
  for (size_t i = 0; ok && i < frames.size(); ++i) {
    const frame& f = frames[i];
    p->stream_index = f.stream;
    p->data = const_cast<uint8_t*>(f.data.data());
    p->size = static_cast<int>(f.data.size());
    p->pts = p->dts = f.pts;
    p->flags = f.key ? AV_PKT_FLAG_KEY : 0;
    ok = (interleaved ? av_interleaved_write_frame(s, p) : av_write_frame(s, p)) >= 0;
  }
  return ok && av_write_trailer(s) >= 0;
}

// Opens, runs mux_loop (timed) and closes; seconds < 0 on failure.
double mux_once(const AVOutputFormat* format, const std::vector<frame>& frames, counting_sink& sink,
                const run_config& cfg, bool own) {
  AVFormatContext* s = open_muxer(format, sink, cfg, own);
  if (!s) return -1;
  AVPacket* p = av_packet_alloc();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = mux_loop(s, p, frames, cfg.interleaved);
  const auto t1 = std::chrono::steady_clock::now();
  av_packet_free(&p);
  close_muxer(s);
  return ok ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs this program under callgrind for one side and returns the
// instructions collected inside mux_loop, or -1.
int64_t callgrind_count(const std::string& self, const std::string& side, const std::string& preload, int seconds,
                        const run_config& cfg) {
  char out_name[] = "/tmp/bench_mpegts_mux.cg.XXXXXX";
  const int fd = mkstemp(out_name);
  if (fd < 0) return -1;
  close(fd);
  const std::string out_arg = std::string("--callgrind-out-file=") + out_name;
  const std::string secs = std::to_string(seconds), buffer = std::to_string(cfg.buffer);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("valgrind", "valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=*mux_loop*",
           out_arg.c_str(), self.c_str(), "--only", side.c_str(), "--seconds", secs.c_str(), "--write",
           cfg.interleaved ? "interleaved" : "direct", "--buffer", buffer.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int64_t total = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::ifstream in(out_name);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
        total = std::atoll(line.c_str() + line.find(':') + 1);
  }
  unlink(out_name);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int seconds = 20;
  std::string only, preload;
  bool callgrind = false;
  run_config cfg;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--callgrind")) {
      callgrind = true;
    } else if (has_value && !std::strcmp(argv[i], "--rounds")) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (has_value && !std::strcmp(argv[i], "--seconds")) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (has_value && !std::strcmp(argv[i], "--only")) {
      only = argv[++i];
    } else if (has_value && !std::strcmp(argv[i], "--preload")) {
      preload = argv[++i];
    } else if (has_value && !std::strcmp(argv[i], "--buffer")) {
      cfg.buffer = std::max(188, std::atoi(argv[++i]));
    } else if (has_value && !std::strcmp(argv[i], "--write")) {
      cfg.interleaved = !std::strcmp(argv[++i], "interleaved");
    } else {
      std::fprintf(stderr, "unknown or incomplete argument: %s\n", argv[i]);
      return 1;
    }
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

  if (!only.empty()) {
    counting_sink sink;
    if (mux_once(only == "own" ? own : theirs, frames, sink, cfg, only == "own") < 0) return 1;
    std::printf("%s: %zu video frames, %lld bytes\n", only.c_str(), video_frames, static_cast<long long>(sink.bytes));
    return 0;
  }

  std::printf("frames: %zu video (1080p25, 8 Mbit/s sizes), %zu audio; %s, AVIO buffer %d bytes, %d rounds\n",
              video_frames, frames.size() - video_frames, cfg.interleaved ? "av_interleaved_write_frame" : "av_write_frame",
              cfg.buffer, rounds);

  // Same bytes on both sides, or the comparison means nothing.
  counting_sink own_check, their_check;
  own_check.with_crc = their_check.with_crc = true;
  if (mux_once(own, frames, own_check, cfg, true) < 0 || mux_once(theirs, frames, their_check, cfg, false) < 0) {
    std::fprintf(stderr, "muxing failed\n");
    return 1;
  }
  const bool identical = own_check.bytes == their_check.bytes && own_check.crc == their_check.crc;
  std::printf("output: own %lld bytes, ffmpeg %lld bytes, %s\n", static_cast<long long>(own_check.bytes),
              static_cast<long long>(their_check.bytes), identical ? "byte-identical" : "DIFFERENT");

  std::vector<double> own_s, their_s;
  for (int r = 0; r < rounds; ++r) {
    for (int which = 0; which < 2; ++which) {
      const bool is_own = (which == 0) == (r % 2 == 0);
      counting_sink sink;
      const double s = mux_once(is_own ? own : theirs, frames, sink, cfg, is_own);
      if (s < 0) {
        std::fprintf(stderr, "muxing failed\n");
        return 1;
      }
      (is_own ? own_s : their_s).push_back(s);
    }
  }
  const double mo = median(own_s), mf = median(their_s);
  std::printf("ns per video frame: own %.0f, ffmpeg %.0f; throughput own/ffmpeg %.2f\n", mo / video_frames * 1e9,
              mf / video_frames * 1e9, mf / mo);

  if (callgrind) {
    // The same frames as the timed rounds, each side in its own valgrind run.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    const int64_t own_ir = callgrind_count(self, "own", preload, seconds, cfg);
    const int64_t their_ir = callgrind_count(self, "ffmpeg", preload, seconds, cfg);
    if (own_ir < 0 || their_ir < 0) {
      std::printf("instructions per video frame: callgrind run failed (valgrind missing, or --preload needed; "
                  "run the command above by hand to see why)\n");
      return 1;
    }
    std::printf("instructions per video frame (callgrind, mux_loop only): own %.1f k, ffmpeg %.1f k; own/ffmpeg %.2f\n",
                own_ir / 1e3 / video_frames, their_ir / 1e3 / video_frames, static_cast<double>(own_ir) / their_ir);
  }
  return identical ? 0 : 2;
}
