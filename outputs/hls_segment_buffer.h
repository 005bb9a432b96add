// Collects the MPEG-TS bytes of each stream's current HLS segment and hands
// every finished segment on with its duration and sequence number.
#pragma once
#include "core/buffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// A finished segment: payload = the segment's bytes, duration = its length in
// 90 kHz ticks, pts = its sequence number, kind = hls_segment_discontinuous
// when its times, continuity counters or encoding do not follow on from the
// segment before it, target_duration = the target duration it was cut under
// (hls_segment_target). Shared with the receivers; its other fields stay as
// a new shared_buffer has them (a segment is no media pushed to viewers).
constexpr int hls_segment_discontinuous = 1;

// The target duration in whole seconds that a finished segment was cut under
// (hls_segment_bounds::target): the playlists that list it announce at least
// that. 0 when its end named none.
uint32_t hls_segment_target(const varn::shared_buffer& segment);
void set_hls_segment_target(varn::shared_buffer& segment, uint32_t target);

// Whether any packet of the MPEG-TS bytes (whole packets from the first
// byte) marks a discontinuity in its adaptation field: the muxer marks the
// first packet of each stream after its streams changed.
bool ts_marks_discontinuity(const uint8_t* data, size_t length);

using hls_segment_sink = std::function<void(int index, const varn::shared_buffer& segment)>;

// One per stream. write() runs on the hls_ts muxer's write path under the
// slot's mutex; reset() on the main thread between cycles.
class hls_segment_buffer {
 public:
  explicit hls_segment_buffer(hls_segment_sink sink);

  // data == nullptr ends the current segment as end(index, len, 0) does.
  void write(int index, const uint8_t* data, size_t len);
  // Ends the current segment, which lasted duration (90 kHz) and was cut
  // under target (whole seconds): it carries the larger of that and the
  // target of a tail it began with.
  void end(int index, size_t duration, uint32_t target);
  // Ends the current segment with its encoding cycle, as end() does. A segment shorter than
  // a whole second would be listed as lasting none, and players drop such an
  // entry and lose count of the segments after it: it is kept instead as the
  // beginning of the next cycle's first segment, whose duration takes in its
  // own. It is given back when that cycle does not follow on from it: its
  // packets mark a discontinuity (another encoding), or its first picture
  // is not later than the kept bytes' last one; and when it would make that
  // segment too long: the ticks from the kept bytes' first picture to the
  // cycle's first one (the lead) reach lead_limit.
  void end_with_cycle(int index, size_t duration, size_t lead_limit, uint32_t target);
  // A new encoding cycle begins: empties the collection but for a segment
  // kept by end_with_cycle(), which the first cycle to write pictures of
  // this stream's HLS may begin with. The sequence number runs on.
  void reset();
  // The cycle that begins carries no HLS of this stream: a kept segment is
  // given back.
  void forget_kept();
  uint64_t next_sequence() const { return sequence_; }
  // 90 kHz ticks the current segment holds before the current cycle's part:
  // a tail kept from the last cycle, and once joined the gap up to this
  // cycle's first picture. The segment lasts that much longer than the time
  // the cycle's pictures span.
  size_t lead() const { return lead_; }
  // Bytes of memory the collection holds (none between segments).
  size_t held_bytes() const { return current_ ? current_->capacity : 0; }
  // Bytes of the block kept for the next segment: a handed-on segment's block
  // once its last holder let go of it (none after reset()).
  size_t spare_bytes() const;

 private:
  struct block_pool;
  std::shared_ptr<varn::buffer> take_block();

  // The segment being collected is built in the block that is handed on, so
  // nothing stays behind once it has gone; the last segment's size sizes the
  // next block. A block comes back when the last holder of its segment lets
  // go (on whichever thread that is) and, its pages already in memory, takes
  // the next segment.
  std::shared_ptr<varn::buffer> current_;
  std::shared_ptr<block_pool> pool_;
  size_t last_size_ = 0;
  uint64_t sequence_ = 0;
  // The tail kept from the end of a cycle, at the front of current_: kept
  // by end_with_cycle() until the pictures of a later cycle come, then
  // joined to the segment if they follow on from it (else given back).
  enum class tail_state { none, kept, joined };
  tail_state tail_ = tail_state::none;
  // 90 kHz ticks of the segment before the current cycle's part: the kept
  // bytes' duration, and once joined, up to the cycle's first picture.
  size_t lead_ = 0;
  size_t kept_bytes_ = 0;
  // Times (90 kHz, as the TS carries them) of the first and the last picture
  // collected for the current segment.
  bool has_first_picture_ = false;
  uint64_t first_picture_ = 0;
  uint64_t last_picture_ = 0;
  // The longest lead a kept tail may be joined with (end_with_cycle).
  size_t lead_limit_ = 0;
  // The target a kept tail was cut under, carried on by the segment it begins.
  uint32_t target_ = 0;
  // A tail was given back since the last segment was handed on: the muxer's
  // continuity counters and times ran on from bytes no player gets, so the
  // next segment handed on does not follow on from the last one.
  bool breaks_off_ = false;
  void note_pictures(const uint8_t* data, size_t len);
  void give_back_tail();
  void drop_all();
  hls_segment_sink sink_;
};

// The write callback of hls_ts outputs (always 0). data == nullptr ends the
// segment as end_hls_segment(index, length, 0) does. An index of 9 or more is
// ignored.
int avio_write_hls_segment(int index, const uint8_t* data, int length);
// Ends the segment of stream index, which lasted duration (90 kHz) and was
// cut under target (hls_segment_buffer::end).
void end_hls_segment(int index, int duration, uint32_t target);
// hls_segment_buffer::lead of stream index (0 for an index of 9 or more).
size_t hls_segment_lead(int index);
// Ends the segment of stream index with its cycle (hls_segment_buffer::end_with_cycle).
void end_hls_segment_with_cycle(int index, int duration, int64_t lead_limit, uint32_t target);
// hls_segment_buffer::forget_kept of stream index: a cycle begins without
// that stream's HLS.
void forget_kept_hls_segment(int index);

// Empties the nine collections; sequence numbers run on for the process.
void reset_hls_segment_buffers();
