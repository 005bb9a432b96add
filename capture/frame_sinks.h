// Where the routers hand media on: hooks that the higher layers (outputs,
// servers) and capture's own audio path install at start-up.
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
  // ---- video: called by on_video_frame, in this order --------------------
  // Host-only inspection tap (frame dump); sees every frame that passes.
  void (*video_tap)(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) = nullptr;
  void (*muxer_write_video)(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) = nullptr;
  void (*push_private_video)(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) = nullptr;
  void (*muxer_write_mjpeg)(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) = nullptr;
  void (*http_push_jpeg)(int stream, const uint8_t* data, size_t length) = nullptr;
  // Takes http_push_jpeg's place for a picture in a block its owner never
  // writes again while anyone else holds it (the assembler's JPEG blocks):
  // the hook may keep the block itself instead of a copy.
  void (*http_keep_jpeg)(int stream, const varn::shared_buffer& picture) = nullptr;

  // ---- muxer output forwarders ------------------------------------------------
  void (*http_push_ts)(int stream, const uint8_t* data, size_t length) = nullptr;
  void (*muxer_write_ts)(int stream, const uint8_t* data, size_t length) = nullptr;
  void (*record_write_ts)(int stream, const uint8_t* data, size_t length) = nullptr;
  void (*http_push_fmp4)(int stream, const uint8_t* data, size_t length, int kind) = nullptr;
  void (*record_write_mp4)(int stream, const uint8_t* data, size_t length, int kind) = nullptr;
  void (*muxer_write_rtp_ts)(int stream, const uint8_t* data, size_t length) = nullptr;
  void (*http_push_flv)(int stream, const uint8_t* data, size_t length, int kind) = nullptr;
  // A picture (and the audio pumped before it) has been handed to every
  // output: what the FLV outputs wrote meanwhile may go out.
  void (*http_flv_written)() = nullptr;
  void (*http_push_hls_segment)(int stream, const varn::shared_buffer& segment) = nullptr;
  void (*muxer_push_hls_segment)(int stream, const varn::shared_buffer& segment) = nullptr;
  void (*muxer_write_private_udp)(int stream, const uint8_t* data, size_t length) = nullptr;

  // ---- encoded audio -----------------------------------------------------------
  void (*muxer_write_mp3)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_mp2)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_ac3)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_opus)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_aac)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*muxer_write_g711)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
  void (*push_private_audio)(int group, const uint8_t* data, size_t length, uint64_t pts, int kind,
                             int sample_rate) = nullptr;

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
