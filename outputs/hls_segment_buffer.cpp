// HLS segment capture per stream.
#include "outputs/hls_segment_buffer.h"

#include "capture/frame_router.h"
#include "core/log.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {
constexpr size_t first_block = 131072;
}

hls_segment_buffer::hls_segment_buffer(hls_segment_sink sink) : sink_(std::move(sink)) {}

void hls_segment_buffer::reset() { current_.reset(); }

void hls_segment_buffer::write(int index, const uint8_t* data, size_t len) {
  if (data) {
    if (!current_) current_ = std::make_shared<varn::buffer>();
    varn::buffer& b = *current_;
    if (len > b.capacity - b.size) {
      size_t want = std::max({b.size + len, b.capacity * 2, last_size_ + last_size_ / 4, first_block});
      if (!b.reserve(want) && !b.reserve(b.size + len)) {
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
  segment.duration = int(len);
  segment.pts = sequence_++;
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

void reset_hls_segment_buffers() {
  for (size_t i = 0; i < stream_count; ++i) buffer_of(i).reset();
}
