// Encoded test pictures shaped like the capture path's frames, made with libx264.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct test_frame {
  int kind = 0;  // frame_kind: 2 parameter-set block, 1 key picture (sets included), 0 delta
  std::vector<uint8_t> data;
  uint64_t pts = 0;  // 90 kHz
};

// count pictures of a moving pattern at fps, one key picture every gop; each
// key picture is preceded by its parameter-set block ([VPS] SPS PPS) as the
// encoder delivers it. Every unit has a four-byte start code.
std::vector<test_frame> make_h264_frames(int width, int height, int fps, int gop, int count, uint64_t first_pts);
std::vector<test_frame> make_h265_frames(int width, int height, int fps, int gop, int count, uint64_t first_pts);
// JPEG pictures (kind 10), full-range 4:2:0.
std::vector<test_frame> make_mjpeg_frames(int width, int height, int fps, int count, uint64_t first_pts);

// The frames one after another, as the routers hand them to muxer_write_video.
template <typename F>
void feed(const std::vector<test_frame>& frames, F write) {
  for (const auto& f : frames) write(f);
}

// count AAC-LC frames (1024 samples, 48000 Hz stereo, a tone) each behind its
// 7-byte ADTS header, as the audio encoder delivers them.
std::vector<test_frame> make_aac_frames(int count, uint64_t first_pts);
