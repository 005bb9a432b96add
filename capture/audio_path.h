// The steps of capture's own audio path that the frame routers call: the
// audio encoders and the delay lines put them in when they first open.
//
// Put in before the first encoding cycle (or, in tests, while no producer
// runs); the routers read them without a lock. A null step is skipped.
#pragma once
#include "core/buffer.h"

#include <cstddef>
#include <cstdint>

struct audio_path_steps {
  // Encodes the PCM gathered so far, before a picture of stream 0 goes on.
  void (*pump_audio_encoders)(int group) = nullptr;
  // Holds a picture back by the A/V offset; true when `out` now carries the
  // picture to send instead (codec, kind, pts in its metadata).
  bool (*delay_video)(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                      varn::shared_buffer& out) = nullptr;
  // Holds a PCM period back; true when data now holds the period to send.
  bool (*delay_audio)(int group, uint8_t* data, size_t length) = nullptr;
  // A PCM period for the audio encoders.
  void (*push_audio_pcm)(int group, const uint8_t* data, size_t length, uint64_t pts) = nullptr;
};

// The process-wide steps.
audio_path_steps& audio_path();
