// HLS segment capture per stream.
#include "outputs/hls_segment_buffer.h"

#include "core/log.h"
#include "outputs/muxer_output_router.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {
constexpr size_t first_block = 131072;
constexpr size_t ts_packet_size = 188;
constexpr size_t ticks_per_second = 90000;
}  // namespace

bool ts_marks_discontinuity(const uint8_t* data, size_t length) {
  for (size_t at = 0; at + ts_packet_size <= length; at += ts_packet_size) {
    const uint8_t* p = data + at;
    // Sync byte, an adaptation field that is not empty, discontinuity_indicator.
    if (p[0] == 0x47 && (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80)) return true;
  }
  return false;
}

namespace {

// The payload of a TS packet that begins a PES packet, nullptr for any other.
const uint8_t* pes_start(const uint8_t* p, const uint8_t*& end) {
  end = p + ts_packet_size;
  if (p[0] != 0x47 || !(p[1] & 0x40) || !(p[3] & 0x10)) return nullptr;
  const uint8_t* payload = p + 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
  if (payload + 3 > end || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return nullptr;
  return payload;
}

// The time of the picture whose PES packet the TS packet begins.
bool picture_time(const uint8_t* p, uint64_t& pts) {
  const uint8_t* end = nullptr;
  const uint8_t* pes = pes_start(p, end);
  // A video stream id and a PTS.
  if (!pes || pes + 14 > end || (pes[3] & 0xf0) != 0xe0 || !(pes[7] & 0x80)) return false;
  const uint8_t* t = pes + 9;
  pts = uint64_t(t[0] >> 1 & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 | uint64_t(t[3]) << 7 |
        uint64_t(t[4] >> 1);
  return true;
}

// The time of the first picture the TS bytes begin; false when they begin none.
bool first_picture_time(const uint8_t* data, size_t length, uint64_t& pts) {
  for (size_t at = 0; at + ts_packet_size <= length; at += ts_packet_size)
    if (picture_time(data + at, pts)) return true;
  return false;
}

// b - a on the 33-bit clock of PES times.
int64_t pts_difference(uint64_t b, uint64_t a) {
  constexpr uint64_t wrap = uint64_t(1) << 33;
  int64_t d = int64_t((b - a) & (wrap - 1));
  return d >= int64_t(wrap / 2) ? d - int64_t(wrap) : d;
}

}  // namespace

void hls_segment_buffer::note_pictures(const uint8_t* data, size_t length) {
  uint64_t pts = 0;
  for (size_t at = 0; at + ts_packet_size <= length; at += ts_packet_size) {
    if (!picture_time(data + at, pts)) continue;
    if (!has_first_picture_) first_picture_ = pts;
    has_first_picture_ = true;
    last_picture_ = pts;
  }
}

// One spare block; the segments' deleters hold the pool, so it outlives the
// collection if a reader keeps a segment longer.
struct hls_segment_buffer::block_pool {
  std::mutex mutex;
  std::unique_ptr<varn::buffer> spare;

  void give_back(varn::buffer* returned) {
    std::unique_ptr<varn::buffer> block(returned);  // freed after the lock is let go unless kept
    std::lock_guard<std::mutex> lock(mutex);
    if (spare || !block->capacity) return;
    block->size = 0;
    spare = std::move(block);
  }
};

hls_segment_buffer::hls_segment_buffer(hls_segment_sink sink)
    : pool_(std::make_shared<block_pool>()), sink_(std::move(sink)) {}

uint32_t hls_segment_target(const varn::shared_buffer& segment) { return segment.target_duration; }

void set_hls_segment_target(varn::shared_buffer& segment, uint32_t target) { segment.target_duration = target; }

void hls_segment_buffer::end_with_cycle(int index, size_t duration, size_t lead_limit, uint32_t target) {
  if (current_ && lead_ + duration < ticks_per_second) {
    lead_ += duration;
    lead_limit_ = lead_limit;
    kept_bytes_ = current_->size;
    tail_ = tail_state::kept;
    target_ = std::max(target_, target);
    return;
  }
  end(index, duration, target);
}

void hls_segment_buffer::forget_kept() {
  if (tail_ != tail_state::kept) return;
  drop_all();
  breaks_off_ = true;
}

void hls_segment_buffer::reset() {
  // A kept tail waits through cycles that carry this stream's HLS but end
  // before they write a picture: the muxer's times and continuity counters
  // stay where the tail left them, so the next pictures still follow on from
  // it, and a player would find a gap in the counters without it.
  if (tail_ == tail_state::kept) return;
  drop_all();
}

void hls_segment_buffer::drop_all() {
  tail_ = tail_state::none;
  lead_ = 0;
  kept_bytes_ = 0;
  target_ = 0;
  has_first_picture_ = false;
  current_.reset();
  std::unique_ptr<varn::buffer> spare;
  std::lock_guard<std::mutex> lock(pool_->mutex);
  spare = std::move(pool_->spare);
}

void hls_segment_buffer::give_back_tail() {
  varn::buffer& b = *current_;
  std::memmove(b.data, b.data + kept_bytes_, b.size - kept_bytes_);
  b.size -= kept_bytes_;
  tail_ = tail_state::none;
  kept_bytes_ = 0;
  lead_ = 0;
  target_ = 0;
  has_first_picture_ = false;
  breaks_off_ = true;
}

size_t hls_segment_buffer::spare_bytes() const {
  std::lock_guard<std::mutex> lock(pool_->mutex);
  return pool_->spare ? pool_->spare->capacity : 0;
}

std::shared_ptr<varn::buffer> hls_segment_buffer::take_block() {
  std::unique_ptr<varn::buffer> block;
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    block = std::move(pool_->spare);
  }
  if (!block) block = std::make_unique<varn::buffer>();
  return std::shared_ptr<varn::buffer>(block.release(),
                                       [pool = pool_](varn::buffer* b) { pool->give_back(b); });
}

void hls_segment_buffer::write(int index, const uint8_t* data, size_t len) {
  if (data) {
    // The next cycle's packets tell whether it follows on from the kept
    // bytes: not when the muxer marks them discontinuous (another encoding:
    // the first packet of each stream is marked, so a player reading on
    // from the segment before expects the jump in their counters), nor when
    // its first picture goes back to or before the tail's last one (times
    // that start over). The kept bytes would then put two encodings or two
    // timelines in one segment, and are given back. Its first picture
    // decides, whichever track comes first: sound leads the pictures of a
    // cycle by a little, and its times alone say nothing of theirs.
    //
    // Nor is it joined when the pictures come so late that the segment
    // would outlast the target duration its playlists announce (the lead
    // reaches lead_limit_): the target may not move for a live playlist.
    //
    // Otherwise the tail is joined, also when the pictures come later than
    // a picture after its end (a slow start, sound that led): the muxer's
    // counters run on from the tail. A tail given back leaves a gap in them
    // and in the times, so the segment handed on next is marked as not
    // following on (breaks_off_), which players read as a new start rather
    // than as corrupt packets.
    if (tail_ == tail_state::kept && current_) {
      uint64_t next = 0;
      if (ts_marks_discontinuity(data, len)) {
        give_back_tail();
      } else if (first_picture_time(data, len, next)) {
        // The segment lasts from its own first picture: the tail and any
        // gap up to the next cycle's first picture come before the cycle's
        // part.
        const int64_t lead = has_first_picture_ ? pts_difference(next, first_picture_) : int64_t(lead_);
        if (has_first_picture_ && pts_difference(next, last_picture_) <= 0) {
          give_back_tail();
        } else if (lead >= int64_t(lead_limit_)) {
          give_back_tail();
        } else {
          lead_ = size_t(lead);
          tail_ = tail_state::joined;
        }
      }
    }
    if (!current_) current_ = take_block();
    varn::buffer& b = *current_;
    if (len > b.capacity - b.size) {
      // An empty block (a spare) is sized like a new one; a full one doubles.
      size_t doubled = b.size ? b.capacity * 2 : 0;
      size_t want = std::max({b.size + len, doubled, last_size_ + last_size_ / 4, first_block});
      if (!b.grow(want) && !b.grow(b.size + len)) {
        log_error("hls segment %d: %zu bytes lost", index, len);
        return;
      }
    }
    b.append(data, len);
    note_pictures(data, len);
    return;
  }
  end(index, len, 0);
}

void hls_segment_buffer::end(int index, size_t duration, uint32_t target) {
  varn::shared_buffer segment;
  if (current_) {
    segment.payload = std::move(current_);
    segment.payload->shrink_to_fit();
  }
  last_size_ = segment.size();
  segment.stream = index;
  segment.duration = int(duration + lead_);
  set_hls_segment_target(segment, std::max(target_, target));
  target_ = 0;
  lead_ = 0;
  kept_bytes_ = 0;
  tail_ = tail_state::none;
  has_first_picture_ = false;
  segment.pts = sequence_++;
  if (breaks_off_ || ts_marks_discontinuity(segment.data(), segment.size())) segment.kind = hls_segment_discontinuous;
  breaks_off_ = false;
  sink_(index, segment);
}

namespace {
constexpr size_t stream_count = 9;

hls_segment_buffer& buffer_of(size_t index) {
  static const auto all = [] {
    std::vector<std::unique_ptr<hls_segment_buffer>> v;
    for (size_t i = 0; i < stream_count; ++i) v.push_back(std::make_unique<hls_segment_buffer>(on_hls_segment));
    return v;
  }();
  return *all[index];
}
}  // namespace

int avio_write_hls_segment(int index, const uint8_t* data, int length) {
  if (index < 0 || size_t(index) >= stream_count || length < 0) return 0;
  buffer_of(size_t(index)).write(index, data, size_t(length));
  return 0;
}

size_t hls_segment_lead(int index) {
  return index >= 0 && size_t(index) < stream_count ? buffer_of(size_t(index)).lead() : 0;
}

void end_hls_segment(int index, int duration, uint32_t target) {
  if (index < 0 || size_t(index) >= stream_count || duration < 0) return;
  buffer_of(size_t(index)).end(index, size_t(duration), target);
}

void end_hls_segment_with_cycle(int index, int duration, int64_t lead_limit, uint32_t target) {
  if (index < 0 || size_t(index) >= stream_count || duration < 0) return;
  buffer_of(size_t(index)).end_with_cycle(index, size_t(duration), size_t(std::max<int64_t>(lead_limit, 0)), target);
}

void forget_kept_hls_segment(int index) {
  if (index >= 0 && size_t(index) < stream_count) buffer_of(size_t(index)).forget_kept();
}

void reset_hls_segment_buffers() {
  for (size_t i = 0; i < stream_count; ++i) buffer_of(i).reset();
}
