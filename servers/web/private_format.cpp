// Private-format frames and UDP pieces.
#include "servers/web/private_format.h"

#include "core/log.h"

#include <cstring>
#include <new>

namespace {
// Packs encoded pictures and audio frames behind a little-endian header and hands them to the HTTP
// and UDP outputs. The push methods drop what the settings exclude, fill a header and call
// send_frame, which converts the timestamp and builds first the whole HTTP frame, then the UDP
// pieces. All of them are built in scratch_, so the pointer given to an output holds only until
// the next build.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Each byte is widened before its shift; a plain int shifted by 24 could run into the sign bit.
uint32_t get_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get_le64(const uint8_t* p) { return uint64_t(get_le32(p)) | uint64_t(get_le32(p + 4)) << 32; }
}  // namespace

void private_frame_header::write(uint8_t* out) const {
  put_le32(out, size);
  out[4] = version;
  out[5] = kind;
  out[6] = stream;
  out[7] = extra;
  put_le64(out + 8, timestamp);
}

// Checks nothing: the caller must supply 16 readable bytes and judge the fields itself.
private_frame_header private_frame_header::read(const uint8_t* in) {
  private_frame_header h;
  h.size = get_le32(in);
  h.version = in[4];
  h.kind = in[5];
  h.stream = in[6];
  h.extra = in[7];
  h.timestamp = get_le64(in + 8);
  return h;
}

// The buffer never shrinks and may be longer than the current frame, so lengths are passed on
// separately. When memory runs out the old buffer stays usable and only the current output is
// lost.
bool private_packetizer::grow(size_t n) {
  if (scratch_.size() >= n) return true;
  try {
    scratch_.resize(n);
  } catch (const std::bad_alloc&) {
    log_error("buffer::reserve malloc return 0");
    return false;
  }
  return true;
}

// Streams outside 0 to 3 are dropped because the settings arrays have four entries. A codec other
// than 265 is marked as H.264.
void private_packetizer::push_video(const private_settings& s, int stream, int codec, const uint8_t* data,
                                    size_t len, int frame_kind, uint64_t pts_90k) {
  // Parameter-set blocks travel inside the key picture that follows them.
  if (s.audio_only || stream < 0 || stream > 3 || frame_kind == 2) return;
  private_frame_header h;
  h.size = uint32_t(len + private_frame_header_size);
  h.kind = codec == 265 ? private_kind_h265 : private_kind_h264;
  h.stream = uint8_t(stream);
  h.extra = uint8_t(frame_kind);
  h.timestamp = pts_90k;
  send_frame(s, h, data, len);
}

void private_packetizer::push_audio(const private_settings& s, int, const uint8_t* data, size_t len,
                                    uint64_t pts_90k, int kind, int sample_rate) {
  // G.711 frames pass only with the switch on, and other kinds only with it off.
  if ((kind == private_kind_g711) != s.pte_g711) return;
  for (int stream = 0; stream < 4; ++stream) {
    if (!s.http_private_enable[stream]) continue;
    private_frame_header h;
    h.size = uint32_t(len + private_frame_header_size);
    h.kind = uint8_t(kind);
    h.stream = uint8_t(stream);
    // Whole kilohertz only: 8000 gives 8 and 44100 gives 44.
    h.extra = uint8_t(sample_rate / 1000);
    h.timestamp = pts_90k;
    send_frame(s, h, data, len);
  }
}

void private_packetizer::send_frame(const private_settings& s, private_frame_header h, const uint8_t* data,
                                    size_t len) {
  int stream = h.stream;
  bool http = stream < 4 && s.http_private_enable[stream];
  bool udp = stream < 4 && s.multicast_enable[stream] && s.rtp_multicast == 3;
  if (!http && !udp) return;
  // Ticks of 90 kHz become microseconds: 9000 ticks give 100000. Multiplying before dividing keeps
  // the precision.
  h.timestamp = h.timestamp * 100 / 9;

  if (http && http_out) {
    if (!grow(len + private_frame_header_size)) return;
    h.write(scratch_.data());
    if (len) std::memcpy(scratch_.data() + private_frame_header_size, data, len);
    http_out(stream, scratch_.data(), len + private_frame_header_size);
  }
  if (!udp || !udp_out) return;
  size_t piece = s.package_size;
  if (piece == 0) {
    // A piece size of 0 would cut nothing; refuse instead of sending empty pieces.
    log_error("udp_private_package_size 0: private UDP output skipped");
    return;
  }
  // Rounds up: 3000 bytes in pieces of 1400 make 3, the last holding 200. An empty payload makes
  // none.
  uint32_t count = uint32_t((len + piece - 1) / piece);
  if (!grow(piece + private_chunk_header_size)) return;
  for (uint32_t i = 1; i <= count; ++i) {
    size_t offset = size_t(i - 1) * piece;
    size_t n = len - offset < piece ? len - offset : piece;
    // The size changes with each piece, 224 for a last one of 200 bytes, while kind, stream and
    // timestamp stay those of the frame. The count and the piece number, starting at 1, follow the
    // 16 header bytes.
    h.size = uint32_t(n + private_chunk_header_size);
    h.write(scratch_.data());
    put_le32(scratch_.data() + 16, count);
    put_le32(scratch_.data() + 20, i);
    std::memcpy(scratch_.data() + private_chunk_header_size, data + offset, n);
    udp_out(stream, scratch_.data(), n + private_chunk_header_size);
  }
}
