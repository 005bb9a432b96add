// The frame-dump sink of host mode.
#include "capture/frame_dump.h"

#include "capture/frame_router.h"
#include "capture/frame_sink.h"
#include "core/codec/nal_scan.h"
#include "core/log.h"
#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct dump_file {
  FILE* data = nullptr;
  FILE* kinds = nullptr;
  bool started = false;
};

std::string dump_dir;
int cycle = 0;
dump_file files[9];

const char* extension(int codec) {
  return codec == codec_id_h264 ? "h264" : codec == codec_id_h265 ? "h265" : "mjpeg";
}

void close_all() {
  for (auto& f : files) {
    if (f.data) std::fclose(f.data);
    if (f.kinds) std::fclose(f.kinds);
    f = dump_file{};
  }
}

void dump_frame(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  if (stream < 0 || stream > 8 || dump_dir.empty()) return;
  dump_file& f = files[stream];
  if (!f.started) {
    if (kind != frame_kind_parameter_sets && kind != frame_kind_key && kind != frame_kind_mjpeg) return;
    std::string base = dump_dir + "/s" + std::to_string(stream) + "_c" + std::to_string(cycle);
    f.data = std::fopen((base + "." + extension(codec)).c_str(), "wb");
    f.kinds = std::fopen((base + ".txt").c_str(), "w");
    if (!f.data || !f.kinds) {
      log_error("frame dump: cannot open %s", base.c_str());
      close_all();
      dump_dir.clear();
      return;
    }
    // One line per frame reaches the file at once, so a watcher sees progress.
    std::setvbuf(f.kinds, nullptr, _IOLBF, 0);
    f.started = true;
  }
  std::fprintf(f.kinds, "%d %llu %zu\n", kind, static_cast<unsigned long long>(pts), length);
  // The key picture repeats its parameter-set block, so the block itself is
  // only listed, not written twice.
  if (kind != frame_kind_parameter_sets) std::fwrite(data, 1, length, f.data);
}

}  // namespace

void frame_dump_begin_cycle() {
  const char* dir = std::getenv("ENCODERD_DUMP_DIR");
  std::string wanted = platform::is_host_mode() && dir ? dir : "";
  if (wanted != dump_dir) {
    dump_dir = wanted;
    if (!dump_dir.empty()) log_info("frame dump into %s", dump_dir.c_str());
  }
  // The tap is what the inspection place holds, while a dump is wanted.
  static bool tapping = false;
  if (tapping != !dump_dir.empty()) {
    tapping = !dump_dir.empty();
    frame_sink tap;
    if (tapping) {
      tap.video = dump_frame;
      tap.jpeg = [](int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                    const varn::shared_buffer*) { dump_frame(stream, codec, data, length, kind, pts); };
    }
    install_frame_sink(frame_sink_place::inspection, tap);
  }
  ++cycle;
}

void frame_dump_end_cycle() { close_all(); }

int frame_dump_cycle() { return cycle; }
