// FLV tag times carried on across the output's containers.
#include "servers/web/flv_splice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr size_t file_header_size = 13;
constexpr size_t tag_header_size = 11;
constexpr size_t tag_overhead = tag_header_size + 4;
constexpr uint8_t tag_type_audio = 8;
constexpr uint8_t tag_type_video = 9;
// The sound held before a container's first picture at most: past it the
// container's first tag places the joint, as for one without video.
constexpr int64_t longest_lead_ms = 1000;
constexpr size_t largest_lead = 256 * 1024;
// The pictures a run must have for its fitted rate to name a grid that
// later containers go on: enough to tell 29.97 a second from 30.
constexpr int64_t trusted_run_steps = 20;
constexpr int64_t longest_frame_ms = 1000;
constexpr int64_t default_frame_ms = 40;

int64_t tag_time(const uint8_t* tag) {
  return int64_t((uint32_t(tag[7]) << 24) | (uint32_t(tag[4]) << 16) | (uint32_t(tag[5]) << 8) | tag[6]);
}

// The step of a common picture rate (whole pictures a second, or NTSC's
// thousandths less) that a step fitted from whole-ms times lies within
// 0.15 % of, else that step itself: a short run's fit is a few hundredths
// of a ms off, which over a minute of pictures would take them off a grid.
double picture_step(double fitted_ms) {
  if (fitted_ms <= 0) return 0;
  double best = fitted_ms;
  double nearest = fitted_ms * 0.0015;
  for (int per_second = 1; per_second <= 120; ++per_second)
    for (double second_ms : {1000.0, 1001.0}) {
      const double step = second_ms / per_second;
      if (std::fabs(step - fitted_ms) < nearest) {
        nearest = std::fabs(step - fitted_ms);
        best = step;
      }
    }
  return best;
}

// A tag's whole size: header, body and the size field after it.
size_t tag_size(const uint8_t* tag) {
  return ((size_t(tag[1]) << 16) | (size_t(tag[2]) << 8) | tag[3]) + tag_overhead;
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

flv_splice::header_verdict flv_splice::take_header(bool receiving, follow_on verdict, bool pictures) {
  std::lock_guard<std::mutex> lock(mutex_);
  pictures_ = pictures;
  lead_.clear();
  lead_first_ms_ = -1;
  if (receiving && verdict != follow_on::starts_over) {
    follow_on_ = last_sent_ms_ >= 0;
    return header_verdict::carry_on;
  }
  // Nobody goes on with this container: it starts with its own times.
  follow_on_ = false;
  offset_ms_ = 0;
  grid_step_ms_ = 0;
  last_sent_ms_ = last_video_ms_ = last_audio_ms_ = -1;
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
double flv_splice::fitted_step() const {
  if (run_steps_ <= 0) return 0;
  const double n = double(run_steps_ + 1);
  return (n * sum_kt_ - sum_k_ * sum_t_) / (n * sum_kk_ - sum_k_ * sum_k_);
}

double flv_splice::next_picture_ms() const {
  double next = double(last_sent_ms_ + default_frame_ms);
  if (grid_step_ms_ > 0 && grid_last_k_ >= 0 && grid_trusted_) {
    // Its pictures went on the grid: the next one goes on it.
    next = grid_base_ms_ + double(grid_last_k_ + 1) * grid_step_ms_;
  } else if (run_steps_ > 0) {
    const double n = double(run_steps_ + 1);
    const double slope = fitted_step();
    const double start = (sum_t_ - slope * sum_k_) / n;
    next = double(run_first_ms_) + start + slope * n + offset_ms_;
  }
  // Never at or before a time already sent on either track.
  return std::max(next, double(last_sent_ms_ + 1));
}

void flv_splice::place_joint(int64_t own_ms, bool picture, std::vector<uint8_t>& front) {
  const double place = next_picture_ms();
  // A grid whose rate a long run named goes on; a short run's fit cannot
  // tell 29.97 from 30 pictures a second, and a grid of the wrong one
  // carried from joint to joint would drift from the pictures unseen (each
  // container is measured against the grid from its own first picture), so
  // after a short run the next joint is fitted afresh.
  double step = 0;
  if (grid_step_ms_ > 0 && grid_last_k_ >= 0 && grid_trusted_) {
    step = grid_step_ms_;
  } else {
    grid_trusted_ = run_steps_ >= trusted_run_steps;
    step = picture_step(fitted_step());
  }
  offset_ms_ = place - double(own_ms);
  grid_step_ms_ = picture ? step : 0;
  grid_base_ms_ = place;
  grid_first_own_ms_ = own_ms;
  grid_last_k_ = -1;
  follow_on_ = false;
  last_video_ms_ = -1;
  front.swap(lead_);
  lead_.clear();
  lead_first_ms_ = -1;
}

int64_t flv_splice::sent_time(bool picture, int64_t own_ms) {
  if (picture && grid_step_ms_ > 0) {
    const double from_first = double(own_ms - grid_first_own_ms_);
    const int64_t k = std::llround(from_first / grid_step_ms_);
    // Each of the two whole-ms times may be half a ms off its picture.
    if (k > grid_last_k_ && std::fabs(from_first - double(k) * grid_step_ms_) <= 1.0) {
      grid_last_k_ = k;
      return std::llround(grid_base_ms_ + double(k) * grid_step_ms_);
    }
    grid_step_ms_ = 0;
  }
  return std::llround(double(own_ms) + offset_ms_);
}

bool flv_splice::take_tags(const uint8_t*& data, size_t& length, std::vector<uint8_t>& moved) {
  if (length >= file_header_size && std::memcmp(data, "FLV", 3) == 0) return true;  // never a tag
  if (ends_sequence(data, length)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> front;
  if (follow_on_ && length >= tag_overhead) {
    const bool picture = data[0] == tag_type_video;
    if (!picture && pictures_) {
      if (lead_first_ms_ < 0) lead_first_ms_ = tag_time(data);
      if (tag_time(data) - lead_first_ms_ <= longest_lead_ms && lead_.size() + length <= largest_lead) {
        lead_.insert(lead_.end(), data, data + length);
        return false;
      }
    }
    // At the first picture; without one so far, at the first tag.
    place_joint(picture || lead_.empty() ? tag_time(data) : lead_first_ms_, picture, front);
  }
  const uint8_t* in = data;
  size_t in_length = length;
  if (!front.empty()) {
    front.insert(front.end(), data, data + length);
    in = front.data();
    in_length = front.size();
  }
  // The tags go as they came unless one is held in front, moved or left
  // out: then moved is built from the tags that go, with their times.
  bool copied = !front.empty();
  moved.clear();
  size_t at = 0;
  while (in_length - at >= tag_overhead) {
    const uint8_t* tag = in + at;
    const size_t whole = tag_size(tag);
    if (whole > in_length - at) break;
    const int64_t own = tag_time(tag);
    const int64_t t = sent_time(tag[0] == tag_type_video, own);
    // Sound of a new container stamped before its first picture also comes
    // after that picture (the sound trails the pictures it was heard with,
    // by more on a slow machine): wherever it comes, sound that would fall
    // at or before the last sound sent is left out, as a player takes a
    // track whose times go back for a broken stream.
    const bool goes = tag[0] != tag_type_audio || t > last_audio_ms_;
    if (!copied && (!goes || t != own)) {
      moved.assign(in, in + at);
      copied = true;
    }
    if (goes) {
      if (copied) {
        const size_t put = moved.size();
        moved.insert(moved.end(), tag, tag + whole);
        put_tag_time(moved.data() + put, t);
      }
      if (t > last_sent_ms_) last_sent_ms_ = t;
      if (tag[0] == tag_type_audio) last_audio_ms_ = t;
    }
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
  if (!copied) return true;
  if (moved.empty()) return false;
  data = moved.data();
  length = moved.size();
  return true;
}
