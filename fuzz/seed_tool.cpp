// Writes the seeds that the box's own producers make, into <dir>/<target>/:
// the emulated input driver's format datagrams (received on the socket the
// monitor listens on) and the byte streams of the real flv and fmp4 muxers
// over an H.264 picture loop. Usage: fuzz_seed_tool <corpus dir>
#include "capture/frame_router.h"
#include "fuzz/fuzz_host.h"
#include "outputs/fmp4_splitter.h"
#include "outputs/i_muxer.h"
#include "outputs/output_types.h"
#include "outputs/server_sinks.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/input_events.h"
#include "tests/e2e_rtmp/h264_source.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string corpus;

bool write_seed(const std::string& target, const std::string& name, const void* data, size_t size) {
  std::string dir = corpus + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool input_seeds() {
  struct format_case {
    const char* name;
    emu::input_format format;
  };
  std::vector<format_case> cases = {
      {"hdmi_1080p60", {1920, 1080, 60, false, false, true, 48000}},
      {"hdmi_720p50", {1280, 720, 50, false, false, true, 48000}},
      {"sdi_1080i50", {1920, 1080, 50, true, true, true, 48000}},
      {"hdmi_2160p30_44k", {3840, 2160, 30, false, false, true, 44100}},
      {"sdi_576i50", {720, 576, 50, true, true, true, 48000}},
      {"no_signal", {1920, 1080, 60, false, false, false, 48000}},
  };
  const char* failed = nullptr;
  int fd = platform::input_events_open(&failed);
  if (fd < 0) return false;
  uint8_t buffer[256];
  platform::input_events_receive(fd, buffer, sizeof buffer);  // the report sent on open
  bool ok = true;
  for (const format_case& c : cases) {
    emu::set_input(c.format);
    ssize_t n = platform::input_events_receive(fd, buffer, sizeof buffer);
    ok = ok && n > 0 && write_seed("input_message", c.name, buffer, size_t(n));
  }
  platform::input_events_close(fd);
  return ok;
}

std::vector<uint8_t> stream_bytes;
void collect(int, const uint8_t* data, size_t length, int, follow_on) { stream_bytes.insert(stream_bytes.end(), data, data + length); }

// The muxer's whole output, as the units its splitter handed on.
bool muxer_seed(int type, const h264_loop& loop, size_t pictures, const std::string& target, const std::string& name) {
  stream_bytes.clear();
  reset_flv_splitters();
  reset_fmp4_splitters();
  muxer_params p;
  p.enable = 1;
  p.index = 0;
  p.type = type;
  p.video_codec = codec_id_h264;
  p.width = loop.width;
  p.height = loop.height;
  p.frame_rate = loop.fps;
  p.video_bitrate = 600000;
  p.sample_rate = 48000;  // audio stays off, but the muxer wants its settings
  p.channels = 2;
  p.audio_bitrate = 128000;
  // The slot opens its muxer with the parameter sets cut from the first key picture.
  if (!loop.pictures.empty() && loop.pictures[0][0].kind == frame_kind_parameter_sets)
    p.video_extradata = loop.pictures[0][0].data;
  auto muxer = create_ffmpeg_muxer();
  int opened = muxer->open(p);
  if (opened != 0) {
    std::fprintf(stderr, "%s: muxer open failed (%d)\n", name.c_str(), opened);
    return false;
  }
  for (size_t n = 0; n < pictures && n < loop.pictures.size(); ++n)
    for (const source_frame& f : loop.pictures[n])
      if (f.kind != frame_kind_parameter_sets &&
          muxer->write_video(f.data.data(), f.data.size(), f.kind, 90000 + int64_t(n) * (90000 / loop.fps)) != 0)
      {
        std::fprintf(stderr, "%s: picture %zu refused\n", name.c_str(), n);
        return false;
      }
  muxer.reset();  // the trailer
  return !stream_bytes.empty() && write_seed(target, name, stream_bytes.data(), stream_bytes.size());
}

bool muxer_seeds() {
  std::string err;
  h264_loop loop = encode_h264_loop(160, 96, 25, 10, 30, err);
  if (loop.pictures.empty()) {
    std::fprintf(stderr, "no pictures: %s\n", err.c_str());
    return false;
  }
  http_sinks web;
  web.push_flv = collect;
  web.push_fmp4 = collect;
  install_http_sinks(web);
  return muxer_seed(output_flv, loop, 30, "flv_splitter", "h264_3gops") &&
         muxer_seed(output_flv, loop, 2, "flv_splitter", "h264_start") &&
         muxer_seed(output_fmp4, loop, 30, "fmp4_splitter", "h264_3gops") &&
         muxer_seed(output_fmp4, loop, 12, "fmp4_splitter", "h264_1gop");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  corpus = argv[1];
  fuzz_host_setup();
  if (!input_seeds()) {
    std::fprintf(stderr, "input seeds failed\n");
    return 1;
  }
  if (!muxer_seeds()) {
    std::fprintf(stderr, "muxer seeds failed\n");
    return 1;
  }
  return 0;
}
