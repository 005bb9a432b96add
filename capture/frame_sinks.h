// Where the routers hand media on: hooks that the outputs and capture's own
// audio path install at start-up. What goes to the web server directly has a
// record of its own (capture/web_frame_sinks.h), which it installs and removes
// while the routers run.
//
// Threading contract: install every hook before the first encoding cycle (or,
// in tests, while no producer runs); the routers read them without a lock. A
// null hook is skipped. Data pointers passed to a hook are valid for the call
// only; a hook that keeps bytes copies them (varn::make_owned_copy).
#pragma once
#include "core/buffer.h"

#include <cstddef>
#include <cstdint>

struct frame_sinks {
  // ---- video: called by on_video_frame, in this order, each followed by the
  // ---- web server's hook for the same frame (capture/web_frame_sinks.h) ---
  // Host-only inspection tap (frame dump); sees every frame that passes.
  void (*video_tap)(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) = nullptr;
  void (*muxer_write_video)(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) = nullptr;
  void (*muxer_write_mjpeg)(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) = nullptr;
  // A picture (and the audio pumped before it) has been handed to every
  // output; called once per picture that passes, after the others.
  void (*picture_handed_on)() = nullptr;

  // ---- encoded audio, each followed by the web server's private packetizer
  void (*muxer_write_mp3)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_mp2)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_ac3)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_opus)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_aac)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_g711)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;

  // ---- capture's audio path (installed by the audio encoders and delay lines)
  void (*pump_audio_encoders)(int group) = nullptr;
  // Holds a picture back by the A/V offset; true when `out` now carries the
  // picture to send instead (codec, kind, pts in its metadata).
  bool (*delay_video)(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                      varn::shared_buffer& out) = nullptr;
  // Holds a PCM period back; true when data now holds the period to send.
  bool (*delay_audio)(int group, uint8_t* data, size_t length) = nullptr;
  void (*push_audio_pcm)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
};

// The process-wide hook table.
frame_sinks& sinks();
