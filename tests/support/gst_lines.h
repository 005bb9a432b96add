// What a GStreamer player prints, read back: the times in its lines, and
// the steps its own lip sync makes.
#pragma once
#include <string>
#include <vector>

// A GStreamer time after `key` in line ("pts: 0:00:05.123456789"), in
// seconds; -1 when the line has none.
double gst_time(const std::string& line, const char* key);

// GStreamer's RTSP source lines a stream's tracks up by the sender reports
// and moves them as its own estimate of how late each track's packets
// arrive settles: the box's sound leaves in bursts (two frames per captured
// period, each sent as the next is written), so the estimate a player starts
// with from its first packets is tens of milliseconds off the one it holds a
// few seconds on, and the pictures' offset is lowered by that much at a
// later report. The next picture then lies earlier than the one decoded
// before it by the lowering less one picture's interval, once, and the
// decoder says their times decrease. That is the player's own step, told by
// the offset it prints: one decreasing time of the pictures is left out per
// lowering of their jitter buffer's offset, when its step is that lowering
// less the interval the pictures shown follow each other at, and the picture
// it went back from lies within the few seconds the player holds after the
// picture shown when the offset changed. The box's own times going back (its
// RTP times, or a report that moves them) make the same warning, with no
// lowered offset before it or a step of their own, and still count.
class lip_sync_steps {
 public:
  // Takes one line the player printed.
  void read(const std::string& line);
  // Takes the time (seconds) of a picture the player showed.
  void shown(double at);
  // Whether a video decoder's "decreasing timestamp (A < B)" is the step of
  // a lowered offset; the lowering that explains it explains no other.
  bool explains(const std::string& line);

 private:
  // rtspsrc holds two seconds of packets; the decoder and the sink's queue
  // a little more.
  static constexpr double held_seconds = 3;
  // The sink's printed times and the decoder's rounding of them.
  static constexpr double step_slack = 0.002;
  // The pictures' interval is the middle one of this many last steps between
  // pictures shown, so a picture the decoder dropped or a lowering between
  // two pictures does not change it.
  static constexpr size_t intervals_kept = 9;
  // The interval the pictures shown follow each other at (seconds; -1 while
  // fewer than two were shown).
  double picture_interval() const;

  struct lowered {
    double by;     // seconds
    double shown;  // the last picture shown before it (seconds)
  };
  std::string video_;
  bool known_ = false;
  long long offset_ = 0;
  double last_shown_ = -1;
  std::vector<double> intervals_;
  std::vector<lowered> lowered_;
};
