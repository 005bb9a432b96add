// FLV tag times carried on across the output's containers.
#include "servers/web/flv_splice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr size_t file_header_size = 13;
constexpr size_t tag_header_size = 11;
constexpr size_t tag_overhead = tag_header_size + 4;
constexpr uint8_t tag_type_video = 9;
constexpr int64_t longest_frame_ms = 1000;
constexpr int64_t default_frame_ms = 40;

int64_t tag_time(const uint8_t* tag) {
  return int64_t((uint32_t(tag[7]) << 24) | (uint32_t(tag[4]) << 16) | (uint32_t(tag[5]) << 8) | tag[6]);
}

void put_tag_time(uint8_t* tag, int64_t ms) {
  uint32_t t = uint32_t(ms);
  tag[4] = uint8_t(t >> 16);
  tag[5] = uint8_t(t >> 8);
  tag[6] = uint8_t(t);
  tag[7] = uint8_t(t >> 24);
}

// A video tag that ends the sequence: AVC packet type 2, or the extended
// header's packet type 2.
bool ends_sequence(const uint8_t* tag, size_t length) {
  if (length < tag_overhead + 2 || tag[0] != tag_type_video) return false;
  const uint8_t* d = tag + tag_header_size;
  if (d[0] & 0x80) return (d[0] & 0x0f) == 2;
  return ((d[0] & 0x0f) == 7 || (d[0] & 0x0f) == 12) && d[1] == 2;
}

}  // namespace

flv_splice::header_verdict flv_splice::take_header(bool receiving, follow_on verdict) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiving && verdict != follow_on::starts_over) {
    follow_on_ = last_sent_ms_ >= 0;
    return header_verdict::carry_on;
  }
  // Nobody goes on with this container: it starts with its own times.
  follow_on_ = false;
  offset_ms_ = 0;
  last_sent_ms_ = last_video_ms_ = -1;
  return receiving ? header_verdict::other_kind : header_verdict::carry_on;
}

void flv_splice::run_restart(int64_t first_ms) {
  run_first_ms_ = first_ms;
  run_steps_ = 0;
  sum_k_ = sum_kk_ = sum_t_ = sum_kt_ = 0;
}

void flv_splice::run_add(int64_t ms) {
  const double k = double(run_steps_);
  const double t = double(ms - run_first_ms_);
  sum_k_ += k;
  sum_kk_ += k * k;
  sum_t_ += t;
  sum_kt_ += k * t;
}

// A step taken from the last two pictures alone is a whole ms, and a new
// container placed by it lands up to a ms off the rate, more at each joint:
// players that infer the rate from the times read another one, then make
// two pictures one.
double flv_splice::next_picture_ms() const {
  double next = double(last_sent_ms_ + default_frame_ms);
  if (run_steps_ > 0) {
    const double n = double(run_steps_ + 1);
    const double slope = (n * sum_kt_ - sum_k_ * sum_t_) / (n * sum_kk_ - sum_k_ * sum_k_);
    const double start = (sum_t_ - slope * sum_k_) / n;
    next = double(run_first_ms_) + start + slope * n + offset_ms_;
  }
  // Never at or before a time already sent on either track.
  return std::max(next, double(last_sent_ms_ + 1));
}

bool flv_splice::take_tags(const uint8_t*& data, size_t length, std::vector<uint8_t>& moved) {
  if (length >= file_header_size && std::memcmp(data, "FLV", 3) == 0) return true;  // never a tag
  if (ends_sequence(data, length)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (follow_on_ && length >= tag_overhead) {
    offset_ms_ = next_picture_ms() - double(tag_time(data));
    follow_on_ = false;
    last_video_ms_ = -1;
  }
  const uint8_t* out = data;
  if (offset_ms_ != 0) {
    moved.assign(data, data + length);
    out = moved.data();
  }
  for (size_t at = 0; length - at >= tag_overhead;) {
    const uint8_t* tag = out + at;
    size_t whole = ((size_t(tag[1]) << 16) | (size_t(tag[2]) << 8) | tag[3]) + tag_overhead;
    if (whole > length - at) break;
    const int64_t own = tag_time(tag);
    const int64_t t = std::llround(double(own) + offset_ms_);
    if (offset_ms_ != 0) put_tag_time(moved.data() + at, t);
    if (t > last_sent_ms_) last_sent_ms_ = t;
    if (tag[0] == tag_type_video) {
      int64_t step = own - last_video_ms_;
      if (last_video_ms_ >= 0 && step > 0 && step <= longest_frame_ms)
        ++run_steps_;
      else
        run_restart(own);
      run_add(own);
      last_video_ms_ = own;
    }
    at += whole;
  }
  data = out;
  return true;
}
