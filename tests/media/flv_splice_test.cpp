// Picture times a viewer reads across the joint of two FLV containers.
#include "servers/web/flv_splice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A video tag (AVC picture) stamped at ms; a tiny payload.
std::vector<uint8_t> video_tag(int64_t ms) {
  std::vector<uint8_t> t = {9, 0, 0, 5, uint8_t(ms >> 16), uint8_t(ms >> 8), uint8_t(ms), uint8_t(ms >> 24),
                            0, 0, 0, 0x27, 1, 0, 0, 0, 0, 0, 0, 16};
  return t;
}

// An audio tag (AAC frame) stamped at ms.
std::vector<uint8_t> audio_tag(int64_t ms) {
  std::vector<uint8_t> t = {8, 0, 0, 3, uint8_t(ms >> 16), uint8_t(ms >> 8), uint8_t(ms), uint8_t(ms >> 24),
                            0, 0, 0, 0xaf, 1, 0x21, 0, 0, 0, 14};
  return t;
}

int64_t time_of(const uint8_t* tag) {
  return int64_t((uint32_t(tag[7]) << 24) | (uint32_t(tag[4]) << 16) | (uint32_t(tag[5]) << 8) | tag[6]);
}

// A tag as a viewer reads it: its type and time.
struct read_tag {
  int type;
  int64_t ms;
};

// Hands one tag to the splice and adds what a viewer reads of it (nothing,
// or it with tags held before it) to read.
void take(flv_splice& splice, const std::vector<uint8_t>& tag, std::vector<read_tag>& read) {
  const uint8_t* data = tag.data();
  size_t length = tag.size();
  std::vector<uint8_t> moved;
  if (!splice.take_tags(data, length, moved)) return;
  for (size_t at = 0; at + 15 <= length;) {
    read.push_back({data[at], time_of(data + at)});
    at += ((size_t(data[at + 1]) << 16) | (size_t(data[at + 2]) << 8) | data[at + 3]) + 15;
  }
}

// Sends one container's pictures: n of them from the muxer's first time of
// one second, at the frame rate, stamped in whole ms as the muxer stamps
// them. Returns the times the viewer reads.
std::vector<int64_t> send_container(flv_splice& splice, int n, double frame_ms, double phase_ms) {
  std::vector<read_tag> read;
  for (int k = 0; k < n; ++k) take(splice, video_tag(std::llround(1000 + phase_ms + k * frame_ms)), read);
  std::vector<int64_t> times;
  for (const read_tag& t : read) times.push_back(t.ms);
  EXPECT_EQ(times.size(), size_t(n));
  return times;
}

// A viewer that stays through a new container reads the pictures at the
// rate they were taken: each one where that rate puts it, rounded once to
// the ms as the muxer rounds, so a player that infers the rate from the
// times finds the true one. Placing the first picture of the new container
// one whole-ms step after the last put it up to a ms late, and the next
// container's pictures with it; moving the muxer's whole-ms times by a
// fraction of a ms rounded them twice, a ms off at every third picture.
TEST(flv_splice, pictures_stay_on_their_rate_across_containers) {
  struct joint {
    double frame_ms;  // the picture rate
    double phase_ms;  // where the first container's pictures fall within a ms
    int pictures;     // each container's count: where in the 33/33/34 pattern it ends
    double bound_ms;  // how far off a picture may be
  };
  // Rounded once, a time is at most half a ms off; the rate and place fitted
  // at a joint may tip the odd one over. A few pictures' whole-ms times name
  // their rate and place less well, and cannot tell 29.97 pictures a second
  // from 30, the common rate: containers that short are each placed afresh,
  // a picture within about a ms, or a ms and a half for the rate they were
  // taken for.
  const joint joints[] = {
      {1000.0 / 30, 0.0, 30, 0.7}, {1000.0 / 30, 0.0, 31, 0.7}, {1000.0 / 30, 0.0, 32, 0.7},
      {1000.0 / 30, 0.4, 31, 0.7}, {1000.0 / 30, 0.4, 32, 0.7}, {1000.0 / 30, 0.8, 45, 0.7},
      {1001.0 / 30, 0.3, 61, 0.7}, {1000.0 / 60, 0.6, 40, 0.7}, {1000.0 / 25, 0.0, 20, 0.7},
      {1000.0 / 50, 0.2, 21, 0.7}, {1000.0 / 30, 0.3, 7, 1.0},  {1000.0 / 30, 0.6, 4, 1.0},
      {1000.0 / 25, 0.5, 5, 1.0},  {1001.0 / 30, 0.3, 7, 1.5},
  };
  for (const joint& j : joints) {
    SCOPED_TRACE("frame " + std::to_string(j.frame_ms) + " ms, phase " + std::to_string(j.phase_ms) + ", " +
                 std::to_string(j.pictures) + " pictures");
    flv_splice splice;
    ASSERT_EQ(splice.take_header(false, follow_on::starts_over), flv_splice::header_verdict::carry_on);
    std::vector<int64_t> read = send_container(splice, j.pictures, j.frame_ms, j.phase_ms);
    // Three containers in a row: an error at one joint carries into the next.
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(splice.take_header(true, follow_on::same), flv_splice::header_verdict::carry_on);
      std::vector<int64_t> more = send_container(splice, j.pictures, j.frame_ms, 0.0);
      read.insert(read.end(), more.begin(), more.end());
    }
    size_t over_half = 0;
    for (size_t k = 0; k < read.size(); ++k) {
      const double off = std::fabs(double(read[k]) - (1000 + j.phase_ms + double(k) * j.frame_ms));
      ASSERT_LE(off, j.bound_ms) << "picture " << k << " at " << read[k];
      over_half += off > 0.5;
    }
    if (j.bound_ms < 0.9) {
      EXPECT_LE(over_half, read.size() / 20);
    }
  }
}

// One container's tags in the order they come: pictures from picture_ms on
// at the rate while they are no later than until_ms, sound frames from
// sound_ms on up to until_ms; each sound frame comes late_ms after the
// pictures of its instant, as the capture hands it on.
struct own_tag {
  int type;
  int64_t ms;
};
std::vector<own_tag> container_tags(double picture_ms, double sound_ms, double until_ms, double late_ms,
                                    bool pictures) {
  const double frame_ms = 1000.0 / 30, sound_frame_ms = 1024 * 1000.0 / 48000;
  struct timed {
    double comes;
    own_tag tag;
  };
  std::vector<timed> all;
  for (double p = picture_ms; pictures && p <= until_ms + 1e-9; p += frame_ms) all.push_back({p, {9, std::llround(p)}});
  for (double a = sound_ms; a <= until_ms + 1e-9; a += sound_frame_ms) all.push_back({a + late_ms, {8, std::llround(a)}});
  std::stable_sort(all.begin(), all.end(), [](const timed& x, const timed& y) { return x.comes < y.comes; });
  std::vector<own_tag> tags;
  for (const timed& t : all) tags.push_back(t.tag);
  return tags;
}

// A new cycle's sound often starts before its first picture. However long
// before (or late, or without any pictures), and however late the sound
// comes behind the pictures, the viewer reads the pictures on their rate
// across the joint, the sound after the joint as far from the pictures as
// it was taken, and no time of a track going back; of the sound before the
// first picture only what would fall at or before the last sound sent is
// left out, whether it came before that picture or after it. Placing the
// joint by the first tag, sound, put the first picture that much late, off
// the rate. Sound held past its bound (a second) places the joint as in a
// container without pictures.
TEST(flv_splice, sound_before_a_containers_first_picture_keeps_the_pictures_on_their_rate) {
  struct joint {
    const char* what;
    double lead_ms;  // how long before the second container's first picture its sound starts
    bool pictures;   // the second container carries video
    double tail_ms;  // how far the first container's sound runs past its last picture
    double late_ms;  // how long after the pictures of its instant the sound comes
  };
  const joint joints[] = {
      {"pictures first", -50, true, 0, 0},
      {"sound with the picture", 0, true, 0, 0},
      {"sound a little before", 60, true, 0, 0},
      {"sound well before", 145, true, 0, 0},
      {"sound well before, part of it after the picture, past the last tail", 90, true, 30, 60},
      {"sound a little before, all of it after the picture", 20, true, 30, 150},
      {"sound longer before than is held", 1500, true, 0, 0},
      {"no pictures", 0, false, 0, 0},
  };
  const double frame_ms = 1000.0 / 30;
  for (const joint& j : joints) {
    SCOPED_TRACE(j.what);
    flv_splice splice;
    std::vector<read_tag> read;
    // One container: a second of pictures and sound.
    ASSERT_EQ(splice.take_header(false, follow_on::starts_over), flv_splice::header_verdict::carry_on);
    for (const own_tag& t : container_tags(1000, 1000, 1000 + 29 * frame_ms + j.tail_ms, j.late_ms, true))
      take(splice, t.type == 9 ? video_tag(t.ms) : audio_tag(t.ms), read);
    const size_t first_read = read.size();
    const int64_t last_sound = [&] {
      int64_t last = -1;
      for (const read_tag& t : read) last = t.type == 8 ? t.ms : last;
      return last;
    }();
    // The next one, in its own times from a second on.
    ASSERT_EQ(splice.take_header(true, follow_on::same, j.pictures), flv_splice::header_verdict::carry_on);
    const double picture_start = 1000 + j.lead_ms;
    std::vector<int64_t> own_sound;
    size_t next_pictures = 0;
    for (const own_tag& t : container_tags(picture_start, 1000, 4000, j.late_ms, j.pictures)) {
      if (t.type == 8) own_sound.push_back(t.ms);
      else ++next_pictures;
      take(splice, t.type == 9 ? video_tag(t.ms) : audio_tag(t.ms), read);
    }
    std::vector<int64_t> picture_times, sound_times;
    int64_t last[2] = {-1, -1};
    for (size_t i = 0; i < read.size(); ++i) {
      const read_tag& t = read[i];
      EXPECT_GT(t.ms, last[t.type == 9]) << "tag " << i;
      last[t.type == 9] = t.ms;
      if (i >= first_read) (t.type == 9 ? picture_times : sound_times).push_back(t.ms);
    }
    if (!j.pictures || j.lead_ms > 1000) {
      // The first tag places the joint: every sound goes, the first where
      // the next picture would have been.
      EXPECT_EQ(sound_times.size(), own_sound.size());
      ASSERT_FALSE(sound_times.empty());
      EXPECT_NEAR(double(sound_times.front()), 1000 + 30 * frame_ms, 1.2);
      continue;
    }
    ASSERT_EQ(picture_times.size(), next_pictures);
    for (size_t k = 0; k < picture_times.size(); ++k)
      ASSERT_LE(std::fabs(double(picture_times[k]) - (1000 + double(30 + k) * frame_ms)), 1.2)
          << "picture " << k << " at " << picture_times[k];
    // The sound that goes keeps its distance to the pictures, and only sound
    // at or before the last sound sent is left out.
    const double offset = double(picture_times.front()) - picture_start;
    size_t expected = 0;
    for (int64_t own : own_sound) expected += std::llround(double(own) + offset) > last_sound;
    EXPECT_EQ(sound_times.size(), expected);
    for (size_t k = 0; k < sound_times.size(); ++k) {
      const int64_t own = own_sound[own_sound.size() - sound_times.size() + k];
      EXPECT_LE(std::fabs(double(sound_times[k]) - (double(own) + offset)), 1.0) << "sound " << k;
    }
  }
}

}  // namespace
