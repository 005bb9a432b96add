// Audio that rides with the next picture: a fan-out holds a stream's audio
// frames and sends them in the same message as the picture that follows, so
// a client costs one write per picture, not one more per audio frame.
//
// Audio waits only while pictures come: it may wait until the next picture is
// one frame interval late (the source often hands over the audio of a picture
// just before the picture itself, a little more than one interval after the
// last one), and what is held goes out with the next audio frame once the
// oldest has waited one interval. Video is never held back. The caller
// serialises the calls (its own lock).
#pragma once
#include <cstdint>
#include <string>

class audio_ride {
 public:
  // A picture went out at now_us (held audio went with it). Parts of one
  // picture sent close together do not count as a frame interval. The
  // interval is an average over the last few gaps: pictures come unevenly,
  // and one short gap must not make the next picture look late.
  void picture_sent(int64_t now_us) {
    int64_t gap = last_picture_us_ ? now_us - last_picture_us_ : 0;
    if (gap >= min_interval_us) {
      if (gap > max_interval_us) gap = max_interval_us;
      interval_us_ += (gap - interval_us_) / 8;
    }
    last_picture_us_ = now_us;
    held_since_us_ = 0;
  }
  // Audio is being held from now_us on (the first held frame counts).
  void holding(int64_t now_us) {
    if (!held_since_us_) held_since_us_ = now_us;
  }
  // False when what is held must go out now: the next picture is more than
  // one interval late, or the oldest held frame has waited one interval.
  bool may_wait(int64_t now_us) const {
    if (!last_picture_us_ || now_us - last_picture_us_ >= 2 * interval_us_) return false;
    return !held_since_us_ || now_us - held_since_us_ < interval_us_;
  }
  // Held audio went out on its own.
  void audio_sent() { held_since_us_ = 0; }

 private:
  static constexpr int64_t min_interval_us = 4000;
  static constexpr int64_t max_interval_us = 100000;
  int64_t interval_us_ = 40000;
  int64_t last_picture_us_ = 0;
  int64_t held_since_us_ = 0;
};
