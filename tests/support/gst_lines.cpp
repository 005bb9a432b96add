/*
 * Parses a player's printed lines to tell its own lip sync steps from real backward timestamps.
 * read() records each lowering of the video jitter buffer's offset and shown() tracks the pace of
 * the pictures; explains() then matches a decoder warning against both. Lines and picture times
 * have to be fed in the order they occurred, since a lowering is stamped with the last picture
 * shown so far.
 */
#include "tests/support/gst_lines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

double gst_time(const std::string& line, const char* key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  unsigned hours = 0, minutes = 0;
  double seconds = 0;
  // All three parts must parse: "0:01:02.5" gives 62.5, anything less gives -1.
  if (std::sscanf(line.c_str() + at + std::strlen(key), "%u:%u:%lf", &hours, &minutes, &seconds) != 3) return -1;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

void lip_sync_steps::read(const std::string& line) {
  static const std::string buffer = "GstRtpJitterBuffer:";
  const size_t at = line.find(buffer);
  if (at == std::string::npos) return;
  const size_t name_at = at + buffer.size();
  const size_t name_end = line.find_first_of(".:", name_at);
  if (name_end == std::string::npos) return;
  const std::string name = line.substr(name_at, name_end - name_at);
  // The video caps on a buffer's sink pad reveal which jitter buffer carries the pictures; offsets
  // printed before that, or by another buffer, are ignored.
  if (line.compare(name_end, 13, ".GstPad:sink:") == 0 && line.find("media=(string)video") != std::string::npos)
    video_ = name;
  static const std::string offset = ": ts-offset = ";
  if (name != video_ || line.compare(name_end, offset.size(), offset) != 0) return;
  const long long now = std::atoll(line.c_str() + name_end + offset.size());
  // The first offset only sets the baseline, and a raised one is not recorded. Offsets are in
  // nanoseconds: from 50000000 down to 0 stores 0.05 s. Before any picture was shown, the -1 mark
  // is stored as 0.
  if (known_ && now < offset_) lowered_.push_back({double(offset_ - now) / 1e9, std::max(0.0, last_shown_)});
  offset_ = now;
  known_ = true;
}

void lip_sync_steps::shown(double at) {
  // A repeated or backward time adds no interval but still becomes the base for the next one.
  if (last_shown_ >= 0 && at > last_shown_) {
    intervals_.push_back(at - last_shown_);
    if (intervals_.size() > intervals_kept) intervals_.erase(intervals_.begin());
  }
  last_shown_ = at;
}

double lip_sync_steps::picture_interval() const {
  if (intervals_.empty()) return -1;
  std::vector<double> sorted = intervals_;
  // A partial sort is enough for the middle value; with an even count it is the upper of the two.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  return sorted[sorted.size() / 2];
}

bool lip_sync_steps::explains(const std::string& line) {
  static const std::string said = "decreasing timestamp (";
  const size_t at = line.find(said);
  if (at == std::string::npos || line.find("videodecoder") == std::string::npos) return false;
  // GStreamer prints the new picture's time first, then the one before it.
  const std::string times = line.substr(at + said.size());
  const double later = gst_time(times, " < ");
  // The empty key matches at position 0, so this reads the time before the " < ".
  const double earlier = gst_time(times, "");
  const double interval = picture_interval();
  if (earlier < 0 || later < 0 || interval < 0) return false;
  const auto step = std::find_if(lowered_.begin(), lowered_.end(), [&](const lowered& l) {
    // With pictures 0.033 s apart, a lowering of 0.050 s explains a step back of 0.017 s, give or
    // take step_slack.
    return std::abs(later - earlier - (l.by - interval)) <= step_slack && later >= l.shown &&
           later <= l.shown + held_seconds;
  });
  if (step == lowered_.end()) return false;
  lowered_.erase(step);
  return true;
}
