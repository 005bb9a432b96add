// What the emulated board makes of settings the host's encoders cannot take.
#include "platform/host/emulator/emu_host_limits.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

namespace emu {

namespace {

int host_slices(const stream_format& f) {
  if (f.codec == emu_codec::mjpeg) return f.slices;  // not cut into slices at all
  const int block = f.codec == emu_codec::h264 ? 16 : h265_ctu_size;
  const int rows = std::max(1, (f.height + block - 1) / block);
  return std::clamp(f.slices, 1, std::min(max_board_slices, rows));
}

std::string stream_name(const stream_format& f) { return "stream " + std::to_string(f.stream); }

std::string ratio_text(int num, int den) { return std::to_string(num) + "/" + std::to_string(den); }

// The sample aspect ratio the host's encoders write. The library opening an
// encoder drops, with a warning of its own, a ratio below 1/width or above
// height/1 of the picture; the H.264 library writes terms of at most
// max_h264_sar_term. Unset or degenerate ratios are left as they are.
void host_sar(const stream_format& asked, int& num, int& den) {
  num = asked.sar_num;
  den = asked.sar_den;
  if (num <= 0 || den <= 0 || asked.width <= 0 || asked.height <= 0) return;
  if (asked.codec == emu_codec::h264) av_reduce(&num, &den, num, den, max_h264_sar_term);
  if (int64_t(num) * asked.width < int64_t(den)) {
    num = 1;
    den = asked.width;
  } else if (int64_t(num) > int64_t(den) * asked.height) {
    num = asked.height;
    den = 1;
  }
}

}  // namespace

stream_format as_made(const stream_format& asked) {
  stream_format f = asked;
  f.slices = host_slices(asked);
  if (f.slices != asked.slices)
    note_once(stream_name(f) + ": " + std::to_string(asked.slices) + " slices asked, " + std::to_string(f.slices) +
              " made (the most a " + std::to_string(f.width) + "x" + std::to_string(f.height) +
              " picture is cut into here)");
  host_sar(asked, f.sar_num, f.sar_den);
  // Compared as ratios: the libraries write 2/4 as 1/2 anyway.
  if (int64_t(f.sar_num) * asked.sar_den != int64_t(asked.sar_num) * f.sar_den)
    note_once(stream_name(f) + ": sample aspect ratio " + ratio_text(asked.sar_num, asked.sar_den) + " taken as " +
              ratio_text(f.sar_num, f.sar_den) + " (the nearest a " + std::to_string(f.width) + "x" +
              std::to_string(f.height) + " picture takes here)");
  if (f.codec != emu_codec::mjpeg && f.deblock) {
    f.deblock_alpha = std::clamp(asked.deblock_alpha, -max_deblock_offset, max_deblock_offset);
    f.deblock_beta = std::clamp(asked.deblock_beta, -max_deblock_offset, max_deblock_offset);
    if (f.deblock_alpha != asked.deblock_alpha || f.deblock_beta != asked.deblock_beta)
      note_once(stream_name(f) + ": deblocking offsets " + std::to_string(asked.deblock_alpha) + "," +
                std::to_string(asked.deblock_beta) + " taken as " + std::to_string(f.deblock_alpha) + "," +
                std::to_string(f.deblock_beta));
  }
  if (f.codec != emu_codec::mjpeg && f.fps_num > 0 && f.fps_den > 0) {
    const uint64_t most = uint64_t(max_picture_bytes) * 8 * uint64_t(f.fps_num) / uint64_t(f.fps_den);
    if (f.bitrate > most) {
      f.bitrate = most;
      f.vbr_floor = std::min(f.vbr_floor, most);
      note_once(stream_name(f) + ": " + std::to_string(asked.bitrate) + " bit/s at " + std::to_string(f.fps_num) +
                "/" + std::to_string(f.fps_den) + " pictures a second taken as " + std::to_string(most) +
                " bit/s (" + std::to_string(max_picture_bytes) + " bytes a picture at most here)");
    }
  }
  return f;
}

void order_qp_range(int& lo, int& hi) {
  if (lo > hi) lo = hi;
}

void note_once(const std::string& text) {
  // Never destroyed: workers may note while the process ends.
  static std::mutex& mutex = *new std::mutex;
  static std::set<std::string>& said = *new std::set<std::string>;
  std::lock_guard<std::mutex> lock(mutex);
  if (!said.insert(text).second) return;
  std::fprintf(stderr, "emulator: %s\n", text.c_str());
}

}  // namespace emu
