// FLV tag splitter: header block for late clients, then single tags.
#include "outputs/flv_splitter.h"

#include "core/config/config.h"
#include "outputs/muxer_output_router.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
constexpr size_t flv_file_header_size = 13;  // 9-byte header + first previous-tag-size
constexpr size_t tag_header_size = 11;
constexpr size_t tag_overhead = tag_header_size + 4;  // + trailing previous-tag-size
constexpr uint8_t tag_type_audio = 8;
constexpr uint8_t tag_type_video = 9;
constexpr uint8_t tag_type_script = 18;

// Tags that belong in the header block: script data and the sequence headers
// (AVC/HEVC configuration, also in the extended form; AAC configuration).
bool is_header_tag(const uint8_t* tag, size_t data_size) {
  const uint8_t* d = tag + tag_header_size;
  switch (tag[0]) {
    case tag_type_script:
      return true;
    case tag_type_video:
      if (data_size < 2) return false;
      if (d[0] & 0x80) return (d[0] & 0x0f) == 0;  // extended header: packet type 0 starts the sequence
      return ((d[0] & 0x0f) == 7 || (d[0] & 0x0f) == 12) && d[1] == 0;
    case tag_type_audio:
      return data_size >= 2 && (d[0] >> 4) == 10 && d[1] == 0;
    default:
      return false;
  }
}
constexpr size_t stream_count = 9;
}  // namespace

bool unit_gather::append(const uint8_t* data, size_t len) {
  if (len > pending_.capacity - pending_.size &&
      !pending_.reserve(std::max(pending_.size + len, pending_.capacity * 2)))
    return false;
  return pending_.append(data, len);
}

// A sink that emptied the gather meanwhile leaves nothing to drop.
void unit_gather::drop_front(size_t n) {
  if (n >= pending_.size) {
    pending_.size = 0;
    return;
  }
  if (n == 0) return;
  std::memmove(pending_.data, pending_.data + n, pending_.size - n);
  pending_.size -= n;
}

int flv_header_tag_count() {
  int n = 1;
  if (!box_cfg().audio_only) ++n;
  if (!box_cfg().video_only && group_cfg().ai_samplerate != 0) ++n;
  return n;
}

flv_splitter::flv_splitter(unit_sink sink) : sink_(std::move(sink)) {}

void flv_splitter::reset() {
  header_taken_ = false;
  pending_header_tags_ = 3;
  counted_ = false;
  verdict_ = follow_on::starts_over;
  header_block_.clear();
  gather_.clear();
}

void flv_splitter::write(int index, const uint8_t* data, size_t len) {
  if (!counted_) {
    counted_ = true;
    pending_header_tags_ = flv_header_tag_count();
  }
  // The 13 header bytes may arrive over several writes; gather them first so
  // they are never taken for a tag.
  if (!header_taken_) {
    size_t want = flv_file_header_size - header_block_.size();
    size_t n = std::min(want, len);
    header_block_.insert(header_block_.end(), data, data + n);
    data += n;
    len -= n;
    if (header_block_.size() < flv_file_header_size) return;
    header_taken_ = true;
  }
  if (len == 0) return;
  gather_.write(data, len, [&](const uint8_t* p, size_t n) { return take_tags(index, p, n); });
}

size_t flv_splitter::take_tags(int index, const uint8_t* data, size_t len) {
  size_t at = 0;
  while (len - at >= tag_overhead) {
    const uint8_t* tag = data + at;
    size_t data_size = (size_t(tag[1]) << 16) | (size_t(tag[2]) << 8) | tag[3];
    size_t whole = data_size + tag_overhead;
    if (len - at < whole) break;
    at += whole;
    // The expected count is where the block normally ends; the first picture
    // or sound ends it at once, whatever the count still says (a sequence
    // header that the muxer does not write must not pull the first picture
    // into the block that every late client gets).
    if (pending_header_tags_ > 0 && !is_header_tag(tag, data_size)) {
      pending_header_tags_ = 0;
      sink_(index, header_block_.data(), header_block_.size(), unit_header, verdict_);
      header_block_.clear();
    }
    if (pending_header_tags_ > 0) {
      header_block_.insert(header_block_.end(), tag, tag + whole);
      if (--pending_header_tags_ == 0) {
        sink_(index, header_block_.data(), header_block_.size(), unit_header, verdict_);
        header_block_.clear();
      }
      continue;
    }
    int kind = unit_audio_or_script;
    if (tag[0] == tag_type_video)
      kind = (data_size > 0 && (tag[tag_header_size] >> 4) == 1) ? unit_key : unit_delta;
    sink_(index, tag, whole, kind, verdict_);
  }
  return at;
}

namespace {
// The nine splitters, constructed on first use and kept until the process ends.
flv_splitter& splitter_of(size_t index) {
  static const auto all = [] {
    std::vector<std::unique_ptr<flv_splitter>> v;
    for (size_t i = 0; i < stream_count; ++i) v.push_back(std::make_unique<flv_splitter>(on_flv_tag));
    return v;
  }();
  return *all[index];
}
}  // namespace

int avio_write_flv(int index, const uint8_t* data, int length) {
  if (index < 0 || size_t(index) >= stream_count || length < 0) return 0;
  splitter_of(size_t(index)).write(index, data, size_t(length));
  return 0;
}

void begin_flv_container(int index, follow_on verdict) {
  if (index < 0 || size_t(index) >= stream_count) return;
  splitter_of(size_t(index)).begin(verdict);
}

void reset_flv_splitters() {
  for (size_t i = 0; i < stream_count; ++i) splitter_of(i).reset();
}

void reset_flv_splitter(int index) {
  if (index < 0 || size_t(index) >= stream_count) index = 0;
  splitter_of(size_t(index)).reset();
}
