// Fragmented-MP4 splitter: init segment for late clients, then whole fragments.
#include "outputs/fmp4_splitter.h"

#include "capture/frame_router.h"

#include <cstring>
#include <memory>

namespace {
constexpr size_t box_header_size = 8;
constexpr size_t stream_count = 9;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
bool is_type(const uint8_t* header, const char* type) { return std::memcmp(header + 4, type, 4) == 0; }
}  // namespace

fmp4_splitter::fmp4_splitter(unit_sink sink) : ring_(131072), sink_(std::move(sink)) {}

void fmp4_splitter::reset() {
  init_taken_ = false;
  init_segment_.clear();
  ring_.clear();
}

void fmp4_splitter::write(int index, const uint8_t* data, size_t len) {
  if (len == 0) return;
  if (ring_.used() > splitter_ring_limit) ring_.clear();
  if (!ring_append_growing(ring_, data, len)) return;
  take_boxes(index);
}

// 64-bit box sizes are not expected: fragments are cut at 10 MiB.
void fmp4_splitter::take_boxes(int index) {
  while (ring_.used() > box_header_size) {
    uint8_t head[box_header_size];
    ring_.peek(head, box_header_size);
    size_t size = be32(head);
    if (size < box_header_size) {
      // Not a box we can walk over: drop its header and look again.
      ring_.read(head, box_header_size);
      continue;
    }
    if (!init_taken_) {
      // Everything up to and including the moov is the initialisation
      // segment, however the muxer's writes cut it.
      if (ring_.used() < size) return;
      size_t at = init_segment_.size();
      init_segment_.resize(at + size);
      ring_.read(init_segment_.data() + at, size);
      if (is_type(head, "moov")) {
        init_taken_ = true;
        sink_(index, init_segment_.data(), init_segment_.size(), unit_header);
      }
      continue;
    }
    // The scratch only grows: resizing it per box would zero-fill every fragment.
    auto room = [this](size_t n) {
      if (unit_.size() < n) unit_.resize(n);
      return unit_.data();
    };
    if (!is_type(head, "moof")) {
      if (ring_.used() < size) return;
      ring_.read(room(size), size);
      continue;
    }
    if (ring_.used() < size + box_header_size) return;
    ring_.peek(room(size + box_header_size), size + box_header_size);
    const uint8_t* next = unit_.data() + size;
    if (!is_type(next, "mdat") || be32(next) < box_header_size) {
      ring_.read(unit_.data(), size);  // a moof without its mdat
      continue;
    }
    size_t whole = size + be32(next);
    if (ring_.used() < whole) return;
    ring_.read(room(whole), whole);
    sink_(index, unit_.data(), whole, unit_key);
  }
}

namespace {
// The nine splitters, constructed on first use and kept until the process ends.
fmp4_splitter& splitter_of(size_t index) {
  static const auto all = [] {
    std::vector<std::unique_ptr<fmp4_splitter>> v;
    for (size_t i = 0; i < stream_count; ++i) v.push_back(std::make_unique<fmp4_splitter>(on_fmp4_data));
    return v;
  }();
  return *all[index];
}
}  // namespace

int avio_write_fmp4(int index, const uint8_t* data, int length) {
  if (index < 0 || size_t(index) >= stream_count || length < 0) return 0;
  splitter_of(size_t(index)).write(index, data, size_t(length));
  return 0;
}

void reset_fmp4_splitters() {
  for (size_t i = 0; i < stream_count; ++i) splitter_of(i).reset();
}

void reset_fmp4_splitter(int index) {
  if (index < 0 || size_t(index) >= stream_count) index = 0;
  splitter_of(size_t(index)).reset();
}
