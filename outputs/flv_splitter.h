// Cuts the FLV byte stream of a stream's flv output into whole units: the file
// header with the first tags, then one tag at a time.
#pragma once
#include "core/circular_buffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Delivery kinds of the FLV and fragmented-MP4 units.
enum unit_kind : int {
  unit_delta = 0,            // FLV video tag of a non-key picture
  unit_key = 1,              // FLV key-picture tag, or one fMP4 fragment (moof + mdat)
  unit_audio_or_script = 2,  // FLV audio or script tag
  unit_header = 3,           // FLV header + first tags, or fMP4 init segment; kept for late clients
};

// Receives one whole unit; the bytes are lent for the call only.
using unit_sink = std::function<void(int index, const uint8_t* data, size_t len, int kind)>;

// Appends to a ring, doubling it while the bytes do not fit; false when the
// ring could not grow (the bytes are then left out).
bool ring_append_growing(circular_buffer& ring, const uint8_t* data, size_t len);

// A ring that has collected this much without yielding a unit is emptied.
constexpr size_t splitter_ring_limit = 8388608;

// One per stream. write() runs on the flv muxer's write path under the slot's
// mutex; reset() on the main thread between cycles or after a failed write.
class flv_splitter {
 public:
  explicit flv_splitter(unit_sink sink);

  void write(int index, const uint8_t* data, size_t len);
  void reset();

 private:
  void take_tags(int index);

  circular_buffer ring_;
  bool header_taken_ = false;
  std::vector<uint8_t> header_block_;
  int pending_header_tags_ = 3;
  bool counted_ = false;
  unit_sink sink_;
  std::vector<uint8_t> tag_;  // scratch for the tag being taken out
};

// Tags expected after the file header in the kind-3 block: the script tag,
// the video sequence header unless audio_only, the audio sequence header when
// audio is captured and not switched off. The block ends earlier at the first
// tag that is neither script data nor a sequence header.
int flv_header_tag_count();

// The write callback of flv outputs (always 0); an index of 9 or more is ignored.
int avio_write_flv(int index, const uint8_t* data, int length);
void reset_flv_splitters();
// An index of 9 or more resets splitter 0.
void reset_flv_splitter(int index);
