// HLS segment capture per stream.
#include "outputs/hls_segment_buffer.h"

#include "core/log.h"
#include "outputs/muxer_output_router.h"

#include <algorithm>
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

void hls_segment_buffer::end_with_cycle(int index, size_t duration) {
  if (current_ && kept_duration_ + duration < ticks_per_second) {
    kept_duration_ += duration;
    kept_bytes_ = current_->size;
    keeping_ = true;
    return;
  }
  write(index, nullptr, duration);
}

void hls_segment_buffer::forget_kept() {
  if (!keeping_) return;
  keeping_ = false;
  kept_duration_ = 0;
  kept_bytes_ = 0;
  reset();
}

void hls_segment_buffer::reset() {
  if (keeping_) return;
  current_.reset();
  std::unique_ptr<varn::buffer> spare;
  std::lock_guard<std::mutex> lock(pool_->mutex);
  spare = std::move(pool_->spare);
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
    // The next cycle does not follow on from the kept bytes (another codec
    // or picture size, which its first packets mark): they would put two
    // encodings in one segment, and are dropped.
    if (kept_bytes_ && current_ && ts_marks_discontinuity(data, len)) {
      varn::buffer& b = *current_;
      std::memmove(b.data, b.data + kept_bytes_, b.size - kept_bytes_);
      b.size -= kept_bytes_;
      kept_bytes_ = 0;
      kept_duration_ = 0;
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
    return;
  }
  varn::shared_buffer segment;
  if (current_) {
    segment.payload = std::move(current_);
    segment.payload->shrink_to_fit();
  }
  last_size_ = segment.size();
  segment.stream = index;
  segment.duration = int(len + kept_duration_);
  kept_duration_ = 0;
  kept_bytes_ = 0;
  keeping_ = false;
  segment.pts = sequence_++;
  if (ts_marks_discontinuity(segment.data(), segment.size())) segment.kind = hls_segment_discontinuous;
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

void end_hls_segment_with_cycle(int index, int duration) {
  if (index < 0 || size_t(index) >= stream_count || duration < 0) return;
  buffer_of(size_t(index)).end_with_cycle(index, size_t(duration));
}

void forget_kept_hls_segment(int index) {
  if (index >= 0 && size_t(index) < stream_count) buffer_of(size_t(index)).forget_kept();
}

void reset_hls_segment_buffers() {
  for (size_t i = 0; i < stream_count; ++i) buffer_of(i).reset();
}
