// The streams' TRTC publishers, for the life of the process.
#pragma once
#include <cstddef>
#include <cstdint>

// Main thread, from muxer_manager::start_stream / stop_stream: enters the room
// when the stream's trtc_publish_enable is set; leaves it.
void trtc_start_stream(int index);
void trtc_stop_stream(int index);

// Main thread, inside a cycle, for a stream whose trtc_publish_enable is set.
void trtc_write_video(int index, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts);
void trtc_write_audio(int index, const uint8_t* data, size_t length, uint64_t pts, int sample_rate);

// What the status report shows of one stream's publisher. Any thread.
struct trtc_counters_view {
  uint64_t video_sent = 0;  // frames of this stream handed to the SDK
  uint64_t audio_sent = 0;  // PCM blocks of this stream handed to the SDK
  bool in_room = false;
  bool audio_channel = false;
  bool video_channel = false;
  int last_error = 0;
  int connection_state = 0;
};
trtc_counters_view trtc_counters(int index);
