// Test helpers for the TS muxer: encoded test media, muxing through a given
// libavformat output format into memory, and a small TS walker.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace tstest {

struct media_frame {
  std::vector<uint8_t> data;
  int64_t pts = 0;  // 90 kHz
  bool key = false;
};

// H.264 (libx264, Annex B, parameter sets on every key picture), 25 fps.
const std::vector<media_frame>& h264_frames();  // 50 frames, 160x96, GOP 25
// The SPS+PPS of the stream above, with start codes.
const std::vector<uint8_t>& h264_parameter_sets();
// AAC-LC frames (raw, 48 kHz stereo) and the AudioSpecificConfig.
const std::vector<media_frame>& aac_frames();  // 2 s
const std::vector<uint8_t>& aac_config();

// Any libavcodec encoder by name ("mjpeg", "ac3", "mp2", "libopus", ...):
// 2 s at 25 fps (video, 160x96, GOP 25) or 48 kHz stereo (audio); "hevc"
// gives H.265 access units of the box encoder's shape.
struct encoded_stream {
  std::vector<media_frame> frames;
  std::vector<uint8_t> extradata;
  int initial_padding = 0;
  int frame_size = 0;
};
const encoded_stream& encoded(const std::string& encoder);

struct mux_packet {
  int stream = 0;
  const uint8_t* data = nullptr;
  int size = 0;
  int64_t pts = 0;
  int64_t dts = 0;
  bool key = false;
  bool no_dts = false;
};

struct stream_setup {
  AVMediaType type = AVMEDIA_TYPE_VIDEO;
  AVCodecID codec = AV_CODEC_ID_H264;
  int id = 0;  // becomes the PID when above 15
  std::vector<uint8_t> extradata;
  int sample_rate = 48000;
  int channels = 2;
  int frame_size = 1024;
  int initial_padding = 0;
};

struct mux_setup {
  std::vector<stream_setup> streams;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::pair<std::string, std::string>> metadata;
  int64_t max_delay = -1;  // microseconds; -1 leaves it unset
  int io_buffer = 8084;
  int flush_packets = -1;  // AVFormatContext.flush_packets
  bool direct_calls = false;  // hand packets to the format's write_packet, bypassing libavformat
  std::string url;
};

struct mux_result {
  int header = 0;  // avformat_write_header result
  int write = 0;   // first failing write, else 0
  int trailer = 0;
  std::vector<uint8_t> bytes;
  std::vector<int> chunks;  // sizes handed to the write callback
};

mux_result mux(const AVOutputFormat* format, const mux_setup& setup, const std::vector<mux_packet>& packets);

// Video frames (and optionally AAC) interleaved by time, on streams 0 and 1.
std::vector<mux_packet> av_packets(size_t video_count, bool with_audio);
// The first `video_count` video frames with the audio up to their time.
std::vector<mux_packet> interleave(const std::vector<media_frame>& video, size_t video_count,
                                   const std::vector<media_frame>* audio);

// Collects libav log lines while alive.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  std::string text() const;
};

struct ts_packet {
  size_t index = 0;
  int pid = 0;
  bool pusi = false;
  int cc = 0;
  bool has_payload = false;
  bool has_af = false;
  bool discontinuity = false;
  bool random_access = false;
  bool has_pcr = false;
  int64_t pcr = 0;  // 27 MHz
  const uint8_t* payload = nullptr;
  int payload_size = 0;
};

// Every 188-byte packet; fails the current test on a lost sync byte.
std::vector<ts_packet> walk(const std::vector<uint8_t>& ts);

// Complete sections on a PID, in order of arrival.
std::vector<std::vector<uint8_t>> sections(const std::vector<ts_packet>& packets, int pid);

struct pes_unit {
  size_t first_packet = 0;
  int stream_id = 0;
  int64_t pts = AV_NOPTS_VALUE;
  int64_t dts = AV_NOPTS_VALUE;
  int declared_length = 0;
  std::vector<uint8_t> payload;  // elementary-stream bytes
};
std::vector<pes_unit> pes_units(const std::vector<ts_packet>& packets, int pid);

std::vector<uint8_t> hex(const std::string& text);

}  // namespace tstest
