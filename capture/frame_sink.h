// Where the frame routers hand media on: each consumer installs a record of
// callbacks in its place, and the routers call the places in order. A
// callback carries what it needs of its consumer (a lambda's capture), so a
// call finds its consumer without asking anything else.
//
// A record may be installed while the routers run: see core/installed_record.h.
// Installing returns once no call through the record it replaces is still
// running; never install from inside a call. Callbacks run on the producer's
// thread (pictures: the capture loop; audio: the encoder that made the frame),
// must not block, and get data lent for the call only: a sink that keeps bytes
// copies them (varn::make_owned_copy). A null callback is skipped.
#pragma once
#include "core/buffer.h"
#include "core/installed_record.h"

#include <cstddef>
#include <cstdint>
#include <functional>

struct frame_sink {
  // An encoded picture of any codec but MJPEG.
  std::function<void(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts)> video;
  // A JPEG picture (MJPEG streams, the input preview). block: the block the
  // picture lies in when its owner never writes it again while anyone else
  // holds it, so the sink may keep the block itself instead of a copy; null
  // otherwise.
  std::function<void(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                     const varn::shared_buffer* block)>
      jpeg;
  // An encoded audio frame; kind: its private_kind; sample_rate: G.711's, 0
  // for the other codecs.
  std::function<void(int group, int kind, const uint8_t* data, size_t length, uint64_t pts, int sample_rate)> audio;
  // A picture (and the audio pumped before it) has been handed to every
  // place; once per picture that passes, after the others.
  std::function<void()> picture_handed_on;
};

// The places, in the order the routers call them.
enum class frame_sink_place {
  inspection,  // host-only tap (frame dump): sees every picture that passes
  outputs,     // the outputs' muxers, pushes and publishers
  web,         // the web server: JPEG pictures and the private format
};
constexpr int frame_sink_place_count = 3;

// A default-constructed record empties the place.
void install_frame_sink(frame_sink_place place, const frame_sink& sink);
// The record installed last in the place (an empty one before any), to call
// through while the reading is held.
using frame_sink_reading = installed_record<frame_sink>::reading;
frame_sink_reading current_frame_sink(frame_sink_place place);
