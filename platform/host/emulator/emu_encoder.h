// The emulated encoder core: a moving test picture encoded with libavcodec,
// normalised to the SoC's bitstream shape, once per format and replayed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu {

enum class emu_codec { h264, h265, mjpeg };

// What one stream is asked to produce (from its test_encode command line).
struct stream_format {
  emu_codec codec = emu_codec::h264;
  int stream = 0;
  int width = 0;
  int height = 0;
  int fps_num = 30;  // output frame rate = fps_num / fps_den
  int fps_den = 1;
  int gop = 30;
  int slices = 1;
  uint64_t bitrate = 0;  // bit/s of the output stream
  int quality = 90;      // MJPEG

  std::string key() const;
};

// One encoded picture, cut into the pieces the driver hands out one
// descriptor each (one per slice). Key pictures start with [VPS] SPS PPS and an
// SEI in the first piece; every NAL unit has a four-byte start code.
struct encoded_picture {
  std::vector<std::vector<uint8_t>> pieces;
  bool key = false;
};

struct encoded_loop {
  std::vector<encoded_picture> pictures;
  size_t total_bytes = 0;
};

// Encodes a short loop (a whole number of GOPs, at least about two seconds)
// of the test picture. Loops are cached by format, so a restarted cycle
// replays without encoding again. nullptr (and err) when the encoder fails.
std::shared_ptr<const encoded_loop> get_encoded_loop(const stream_format& format, std::string& err);

// Encodes the loop without the cache (benchmarks).
std::shared_ptr<const encoded_loop> encode_loop(const stream_format& format, std::string& err);

// Splits an Annex B buffer into NAL units (payload without start codes).
std::vector<std::pair<const uint8_t*, size_t>> split_annexb(const uint8_t* data, size_t size);

// Draws the test picture (moving pattern, frame number, stream index) into
// planar 4:2:0 planes.
void draw_test_picture(uint8_t* y, int y_stride, uint8_t* u, uint8_t* v, int c_stride, int width, int height,
                       int frame_number, int stream);

}  // namespace emu
