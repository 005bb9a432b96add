// The abstract container output that a slot owns, and its one factory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/frame_router.h"  // frame_kind
#include "outputs/muxer_params.h"

// open() result for an output that can never carry the configured codec
// (FLV has no H.265): the slot stops trying until its parameters change.
constexpr int muxer_open_unsupported = -2;

// Used only under its slot's mutex. Timestamps are 90 kHz ticks; data is
// borrowed for the call. The destructor finishes the container.
class i_muxer {
 public:
  virtual ~i_muxer() = default;
  virtual int open(const muxer_params& params) = 0;
  virtual int write_video(const uint8_t* data, size_t length, int kind, int64_t pts) = 0;
  virtual int write_audio(const uint8_t* data, size_t length, int64_t pts) = 0;
  virtual int write_data(const uint8_t* data, size_t length) = 0;
  virtual int flush() = 0;
};

std::unique_ptr<i_muxer> create_ffmpeg_muxer();

// Sets the libav log level and initialises networking, once per process.
void ffmpeg_init_once();
