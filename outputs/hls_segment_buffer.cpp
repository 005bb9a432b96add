// HLS segment capture per stream.
#include "outputs/hls_segment_buffer.h"

#include "capture/frame_router.h"
#include "core/log.h"
#include "outputs/flv_splitter.h"

#include <memory>
#include <vector>

hls_segment_buffer::hls_segment_buffer(hls_segment_sink sink) : ring_(131072), sink_(std::move(sink)) {}

void hls_segment_buffer::reset() { ring_.clear(); }

void hls_segment_buffer::write(int index, const uint8_t* data, size_t len) {
  if (data) {
    if (!ring_append_growing(ring_, data, len)) log_error("hls segment %d: %zu bytes lost", index, len);
    return;
  }
  varn::shared_buffer segment;
  size_t used = ring_.used();
  if (!segment.payload->reserve(used)) {
    // Out of memory (logged by the buffer): the bytes go, the numbering runs on.
    ring_.clear();
    ++sequence_;
    return;
  }
  if (used) ring_.read(segment.payload->data, used);
  segment.payload->size = used;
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
