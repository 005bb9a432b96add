// Fragmented-MP4 splitter: init segment for late clients, then whole fragments.
#include "outputs/fmp4_splitter.h"

#include "core/big_endian.h"
#include "outputs/muxer_output_router.h"

#include <cstring>
#include <memory>

namespace {
constexpr size_t box_header_size = 8;
constexpr size_t stream_count = 9;

bool is_type(const uint8_t* header, const char* type) { return std::memcmp(header + 4, type, 4) == 0; }
}  // namespace

fmp4_splitter::fmp4_splitter(unit_sink sink) : sink_(std::move(sink)) {}

void fmp4_splitter::reset() {
  init_taken_ = false;
  verdict_ = follow_on::starts_over;
  init_segment_.clear();
  gather_.clear();
}

void fmp4_splitter::write(int index, const uint8_t* data, size_t len) {
  if (len == 0) return;
  gather_.write(data, len, [&](const uint8_t* p, size_t n) { return take_boxes(index, p, n); });
}

// 64-bit box sizes are not expected: fragments are cut at 10 MiB.
size_t fmp4_splitter::take_boxes(int index, const uint8_t* data, size_t len) {
  size_t at = 0;
  while (len - at > box_header_size) {
    const uint8_t* head = data + at;
    size_t left = len - at;
    size_t size = be32(head);
    if (size < box_header_size) {
      // Not a box we can walk over: drop its header and look again.
      at += box_header_size;
      continue;
    }
    if (!init_taken_) {
      // Everything up to and including the moov is the initialisation
      // segment, however the muxer's writes cut it.
      if (left < size) break;
      init_segment_.insert(init_segment_.end(), head, head + size);
      at += size;
      if (is_type(head, "moov")) {
        init_taken_ = true;
        sink_(index, init_segment_.data(), init_segment_.size(), unit_header, verdict_);
      }
      continue;
    }
    if (!is_type(head, "moof")) {
      if (left < size) break;
      at += size;
      continue;
    }
    if (left < size + box_header_size) break;
    const uint8_t* next = head + size;
    if (!is_type(next, "mdat") || be32(next) < box_header_size) {
      at += size;  // a moof without its mdat
      continue;
    }
    size_t whole = size + be32(next);
    if (left < whole) break;
    at += whole;
    sink_(index, head, whole, unit_key, verdict_);
  }
  return at;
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

void begin_fmp4_container(int index, follow_on verdict) {
  if (index < 0 || size_t(index) >= stream_count) return;
  splitter_of(size_t(index)).begin(verdict);
}

void reset_fmp4_splitters() {
  for (size_t i = 0; i < stream_count; ++i) splitter_of(i).reset();
}

void reset_fmp4_splitter(int index) {
  if (index < 0 || size_t(index) >= stream_count) index = 0;
  splitter_of(size_t(index)).reset();
}
