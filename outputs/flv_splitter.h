// Cuts the FLV byte stream of a stream's flv output into whole units: the file
// header with the first tags, then one tag at a time.
#pragma once
#include "core/buffer.h"
#include "outputs/follow_on.h"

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

// Receives one whole unit and the verdict on the container it belongs to,
// which the muxer judged when it began the container (outputs/follow_on.h):
// the servers take it with the header. The bytes are lent for the call only.
using unit_sink = std::function<void(int index, const uint8_t* data, size_t len, int kind, follow_on verdict)>;

// A splitter's bytes that have not yet made a whole unit, waiting for the
// rest of it. The whole units of a write that finds nothing waiting are cut
// from the writer's own bytes: only an unfinished unit is ever copied, and
// the units are lent to the sink from where they lie.
class unit_gather {
 public:
  // take(data, len) delivers the whole units at the front of data and
  // returns the bytes they cover; it may be called more than once per write.
  template <typename Take>
  void write(const uint8_t* data, size_t len, Take&& take);
  void clear() { pending_.size = 0; }
  size_t waiting() const { return pending_.size; }
  // Bytes of memory held (what the longest unfinished unit needed).
  size_t held_bytes() const { return pending_.capacity; }

 private:
  // Doubling growth; false when the block could not grow (the bytes are then
  // left out).
  bool append(const uint8_t* data, size_t len);
  void drop_front(size_t n);

  varn::buffer pending_;
};

// Bytes that have waited this long without making a unit are dropped.
constexpr size_t splitter_ring_limit = 8388608;

template <typename Take>
void unit_gather::write(const uint8_t* data, size_t len, Take&& take) {
  if (pending_.size > splitter_ring_limit) clear();
  if (pending_.size == 0) {
    size_t used = take(data, len);
    if (used < len) append(data + used, len - used);
    return;
  }
  if (!append(data, len)) return;
  drop_front(take(pending_.data, pending_.size));
}

// One per stream. write() runs on the flv muxer's write path under the slot's
// mutex; reset() on the main thread between cycles or after a failed write.
class flv_splitter {
 public:
  explicit flv_splitter(unit_sink sink);

  // The muxer begins a container, before its first bytes: the verdict on it
  // goes with its units. A reset forgets it: a container that no muxer began
  // starts over.
  void begin(follow_on verdict) { verdict_ = verdict; }
  void write(int index, const uint8_t* data, size_t len);
  void reset();
  // Bytes of memory held between writes: an unfinished tag and the header block.
  size_t held_bytes() const { return gather_.held_bytes() + header_block_.capacity(); }

 private:
  // The whole tags at the front of data; returns the bytes they cover.
  size_t take_tags(int index, const uint8_t* data, size_t len);

  unit_gather gather_;
  bool header_taken_ = false;
  std::vector<uint8_t> header_block_;
  int pending_header_tags_ = 3;
  bool counted_ = false;
  follow_on verdict_ = follow_on::starts_over;
  unit_sink sink_;
};

// Tags expected after the file header in the kind-3 block: the script tag,
// the video sequence header unless audio_only, the audio sequence header when
// audio is captured and not switched off. The block ends earlier at the first
// tag that is neither script data nor a sequence header.
int flv_header_tag_count();

// The write callback of flv outputs (always 0), and the start of one of
// their containers; an index of 9 or more is ignored.
int avio_write_flv(int index, const uint8_t* data, int length);
void begin_flv_container(int index, follow_on verdict);
void reset_flv_splitters();
// An index of 9 or more resets splitter 0.
void reset_flv_splitter(int index);
