// The frame routers: the one place where produced media meets its consumers.
// Each runs on its producer's thread and calls the sinks directly, keeping no
// copies; a data pointer is valid only during the call.
#pragma once
#include "capture/private_kind.h"
#include "core/buffer.h"

#include <cstddef>
#include <cstdint>

// frame_kind values of an encoded video frame.
enum frame_kind : int {
  frame_kind_delta = 0,
  frame_kind_key = 1,             // whole access unit, parameter sets and SEI included
  frame_kind_parameter_sets = 2,  // delivered just before the key picture it was cut from
  frame_kind_picture_type_4 = 3,
  frame_kind_mjpeg = 10,
};

// Main thread (capture loop). block: the block the picture lies in, when its
// owner lets a sink keep it (see frame_sink::jpeg); null otherwise.
void on_video_frame(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                    const varn::shared_buffer* block = nullptr);
// ALSA capture thread; the period (interleaved S16 stereo) is changed in place.
// captured_at: the 90 kHz time its last frame was captured (0: now).
void on_pcm_period(int group, uint8_t* data, size_t length, uint64_t captured_at = 0);

void on_mp3_frame(int group, const uint8_t* data, size_t length, uint64_t pts);
void on_mp2_frame(int group, const uint8_t* data, size_t length, uint64_t pts);
void on_ac3_frame(int group, const uint8_t* data, size_t length, uint64_t pts);
void on_opus_frame(int group, const uint8_t* data, size_t length, uint64_t pts);
void on_aac_frame(int group, const uint8_t* data, size_t length, uint64_t pts);
void on_g711_frame(int group, const uint8_t* data, size_t length, uint64_t pts, int sample_rate);

// The MJPEG freeze counters of the input preview (stream 4), for tests.
void reset_mjpeg_freeze_checks();
