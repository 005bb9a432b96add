// The emulated encoder core: a moving test picture encoded with libavcodec,
// normalised to the SoC's bitstream shape, once per format and replayed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emu {

enum class emu_codec { h264, h265, mjpeg };

// Rate control as test_encode sets it: constant bit rate at `bitrate`, or
// variable between `vbr_floor` and the ceiling `bitrate`.
enum class rate_mode { cbr, vbr };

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
  uint64_t bitrate = 0;  // bit/s of the output stream (the ceiling in VBR)
  int quality = 90;      // MJPEG
  rate_mode rc = rate_mode::cbr;
  uint64_t vbr_floor = 0;  // bit/s
  int cbr_stable = 1;      // CBR buffer in quarter seconds (1-10)
  int qp_min = -1;         // -1: the codec's own limit
  int qp_max = -1;
  int profile = -1;  // H.264: 0 baseline, 1 main, 2 high; -1 the codec's choice
  bool deblock = true;
  int deblock_alpha = 0;
  int deblock_beta = 0;
  bool hflip = false;
  bool vflip = false;
  bool rotate = false;      // 90 degrees clockwise within the stream's size
  bool monochrome = false;  // chroma planes neutral
  int sar_num = 1;
  int sar_den = 1;

  // Mean bit rate the encoder aims at: the CBR rate, or the middle of the VBR
  // range (the SoC's VBR settles there on a picture of steady complexity).
  uint64_t target_bitrate() const;

  std::string key() const;
};

// One encoded picture, cut into the pieces the driver hands out one
// descriptor each (one per slice). Key pictures start with [VPS] SPS PPS and an
// SEI in the first piece; every NAL unit has a four-byte start code. With
// hand-off stamps on (emu_stamp.h) the first piece also carries the stamp SEI
// right before the first slice, its stamp bytes at stamp_at.
struct encoded_picture {
  static constexpr size_t no_stamp = SIZE_MAX;
  std::vector<std::vector<uint8_t>> pieces;
  bool key = false;
  size_t stamp_at = no_stamp;  // into pieces[0]
};

struct encoded_loop {
  std::vector<encoded_picture> pictures;
  size_t total_bytes = 0;
};

// Asked before each picture of a loop is encoded: true gives the loop up, so
// a stream being stopped does not wait for a whole loop to be encoded.
using loop_stop = std::function<bool()>;

// Encodes a short loop (a whole number of GOPs, at least about two seconds)
// of the test picture. Loops are cached by format, so a restarted cycle
// replays without encoding again. nullptr (and err) when the encoder fails
// or stop gave the loop up; a loop given up is not cached.
// At most this many formats stay encoded; the least recently used goes first.
constexpr size_t max_cached_loops = 12;
std::shared_ptr<const encoded_loop> get_encoded_loop(const stream_format& format, std::string& err,
                                                     const loop_stop& stop = {});
// Whether the loop of this format is cached.
bool loop_cached(const stream_format& format);

// What the loop cache holds: its loops and the bytes of their pictures; and
// how many loops are being encoded for it right now.
struct loop_cache_size {
  size_t loops = 0;
  size_t bytes = 0;
  size_t encoding = 0;
};
loop_cache_size cached_loop_size();

// Encodes the loop without the cache (benchmarks).
std::shared_ptr<const encoded_loop> encode_loop(const stream_format& format, std::string& err,
                                                const loop_stop& stop = {});

// Encodes picture by picture, for streams whose picture changes at run time
// (overlays shown); one thread, no frame delay.
class live_encoder {
 public:
  explicit live_encoder(const stream_format& format);
  ~live_encoder();
  live_encoder(const live_encoder&) = delete;
  live_encoder& operator=(const live_encoder&) = delete;
  bool open(std::string& err);
  // Draws picture n of the test pattern, lets decorate change the planes
  // (y, u, v, y stride, chroma stride), encodes it; the pictures that came
  // out go to out. False on an encoder error.
  template <class F>
  bool encode(int n, F&& decorate, std::vector<encoded_picture>& out) {
    uint8_t* planes[3];
    int strides[2];
    if (!begin_picture(n, planes, strides)) return false;
    decorate(planes[0], planes[1], planes[2], strides[0], strides[1]);
    return end_picture(n, out);
  }

 private:
  bool begin_picture(int n, uint8_t* planes[3], int strides[2]);
  bool end_picture(int n, std::vector<encoded_picture>& out);
  struct impl;
  stream_format format_;
  impl* d_ = nullptr;
};

// Splits an Annex B buffer into NAL units (payload without start codes).
std::vector<std::pair<const uint8_t*, size_t>> split_annexb(const uint8_t* data, size_t size);

// Draws the test picture (moving pattern, frame number, stream index) into
// planar 4:2:0 planes.
void draw_test_picture(uint8_t* y, int y_stride, uint8_t* u, uint8_t* v, int c_stride, int width, int height,
                       int frame_number, int stream);

// Draws picture n of the test picture as the stream's input sees it: rotated,
// flipped and without colour as the format asks. scratch holds the picture
// before rotation.
void draw_stream_picture(const stream_format& format, uint8_t* y, int y_stride, uint8_t* u, uint8_t* v, int c_stride,
                         int frame_number, std::vector<uint8_t>& scratch);

}  // namespace emu
