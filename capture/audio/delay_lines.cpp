// The audio and video delay lines behind the frame routers.
#include "capture/audio/delay_lines.h"

#include "capture/audio_path.h"
#include "core/circular_buffer.h"
#include "core/config/box_config.h"
#include "core/config/config_lock.h"
#include "core/config/group_config.h"
#include "core/stats.h"

#include <deque>
#include <mutex>

namespace {

constexpr int group_count = 2;
constexpr int stream_count = 9;

struct picture_line {
  std::recursive_mutex mutex;
  std::deque<varn::shared_buffer> pictures;
};

// Built once and never destroyed: the capture thread may still run while the
// process exits.
circular_buffer& pcm_ring(int group) {
  static circular_buffer* rings = new circular_buffer[group_count];
  return rings[group];
}

picture_line& video_line(int stream) {
  static picture_line* lines = new picture_line[stream_count];
  return lines[stream];
}

// Frames per millisecond at the group's input rate. A rate of 0 is captured
// at 48000 Hz; one below 1000 Hz cannot be captured at all, so it counts as
// 48000 Hz too rather than dividing by zero.
uint32_t frames_per_ms(int group) {
  (void)group;  // one input group's settings
  uint32_t rate = group_cfg().ai_samplerate;
  if (rate < 1000) rate = 48000;
  return rate / 1000;
}

}  // namespace

bool delay_audio(int group, uint8_t* data, size_t length) {
  int cache = config_number(box_cfg().audio_cache);
  if (cache <= 0 || group < 0 || group >= group_count) return true;
  circular_buffer& ring = pcm_ring(group);
  while (ring.write(data, length) != 0) {
    if (!ring.double_buffer()) return false;  // out of memory: this period is lost
  }
  size_t buffered_ms = (ring.used() / 4) / frames_per_ms(group);
  size_t limit = size_t(cache < max_audio_delay_ms ? cache : max_audio_delay_ms);
  if (buffered_ms <= limit) return false;
  return ring.read(data, length) == 0;
}

bool delay_video(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                 varn::shared_buffer& out) {
  int cache = config_number(box_cfg().audio_cache);
  if (cache >= 0 || stream < 0 || stream >= stream_count) return false;
  varn::shared_buffer copy;
  if (!copy.payload->assign(data, length)) return false;
  copy.stream = stream;
  copy.codec = codec;
  copy.kind = kind;
  copy.pts = pts - uint64_t(video_clock_rate / 1000) * uint64_t(int64_t(cache));
  picture_line& line = video_line(stream);
  uint64_t front_pts;
  size_t held;
  {
    std::lock_guard<std::recursive_mutex> lock(line.mutex);
    line.pictures.push_back(copy);
    front_pts = line.pictures.front().pts;
    held = line.pictures.size();
  }
  if (pts < front_pts && held <= max_delayed_pictures) return false;
  std::lock_guard<std::recursive_mutex> lock(line.mutex);
  if (line.pictures.empty()) return false;
  out = line.pictures.front();
  line.pictures.pop_front();
  return true;
}

void install_delay_lines() {
  static std::once_flag once;
  std::call_once(once, [] {
    audio_path_steps& s = audio_path();
    s.delay_audio = delay_audio;
    s.delay_video = delay_video;
  });
}

void empty_delay_lines() {
  for (int g = 0; g < group_count; ++g) pcm_ring(g).clear();
  for (int s = 0; s < stream_count; ++s) {
    picture_line& line = video_line(s);
    std::lock_guard<std::recursive_mutex> lock(line.mutex);
    line.pictures.clear();
  }
}

size_t delayed_audio_bytes(int group) {
  return group >= 0 && group < group_count ? pcm_ring(group).used() : 0;
}

size_t delayed_pictures(int stream) {
  if (stream < 0 || stream >= stream_count) return 0;
  picture_line& line = video_line(stream);
  std::lock_guard<std::recursive_mutex> lock(line.mutex);
  return line.pictures.size();
}
