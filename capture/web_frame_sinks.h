// What the routers hand the web server directly: the JPEG pictures (snapshots,
// MJPEG bodies) and every encoded frame for its private packetizer.
//
// The web server installs the record when it starts and an empty one when it
// stops, while the routers run: see core/installed_record.h. Each hook runs on
// the producer's thread (pictures: the capture loop; audio: the encoder that
// made the frame), must not block, and gets data lent for the call only.
#pragma once
#include "core/buffer.h"
#include "core/installed_record.h"

#include <cstddef>
#include <cstdint>

struct web_frame_sinks {
  void (*push_jpeg)(int stream, const uint8_t* data, size_t length) = nullptr;
  // Takes push_jpeg's place for a picture in a block its owner never writes
  // again while anyone else holds it (the assembler's JPEG blocks): the hook
  // may keep the block itself instead of a copy.
  void (*keep_jpeg)(int stream, const varn::shared_buffer& picture) = nullptr;
  void (*push_private_video)(int stream, int codec, const uint8_t* data, size_t length, int kind,
                             uint64_t pts) = nullptr;
  void (*push_private_audio)(int group, const uint8_t* data, size_t length, uint64_t pts, int kind,
                             int sample_rate) = nullptr;
};

// Returns once no call through the record it replaces is still running; never
// called from inside one.
void install_web_frame_sinks(const web_frame_sinks& sinks);
// The record installed last (an empty one before any), to call through while
// the reading is held.
using web_frame_sinks_reading = installed_record<web_frame_sinks>::reading;
web_frame_sinks_reading current_web_frame_sinks();
