// The private stream format: each encoded picture or audio frame behind a
// 16-byte header, and its 24-byte-headed UDP pieces.
#pragma once
#include "capture/private_kind.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

constexpr size_t private_frame_header_size = 16;
constexpr size_t private_chunk_header_size = 24;

// Little-endian on the wire, no padding.
struct private_frame_header {
  uint32_t size = 0;  // payload + 16 (in a UDP piece: piece payload + 24)
  uint8_t version = 1;
  uint8_t kind = 0;
  uint8_t stream = 0;
  uint8_t extra = 0;       // video: frame kind; audio: sample rate / 1000
  uint64_t timestamp = 0;  // microseconds

  void write(uint8_t* out) const;
  static private_frame_header read(const uint8_t* in);
};

// What the packetizer needs of the configuration, per call.
struct private_settings {
  bool audio_only = false;
  int rtp_multicast = 0;            // 3 selects the private format for the UDP output
  uint32_t package_size = 1400;     // udp_private_package_size
  bool pte_g711 = false;            // the group's G.711 switch
  bool http_private_enable[4] = {};
  bool multicast_enable[4] = {};
};

// Builds frames and pieces in one scratch buffer and hands them to the two
// outputs, which copy what they keep. Used by the capture thread only.
class private_packetizer {
 public:
  std::function<void(int stream, const uint8_t* data, size_t len)> http_out;
  std::function<void(int stream, const uint8_t* data, size_t len)> udp_out;

  void push_video(const private_settings& s, int stream, int codec, const uint8_t* data, size_t len,
                  int frame_kind, uint64_t pts_90k);
  void push_audio(const private_settings& s, int group, const uint8_t* data, size_t len, uint64_t pts_90k,
                  int kind, int sample_rate);
  // header.timestamp is still in 90 kHz ticks here.
  void send_frame(const private_settings& s, private_frame_header header, const uint8_t* data, size_t len);

 private:
  bool grow(size_t n);
  std::vector<uint8_t> scratch_;
};
