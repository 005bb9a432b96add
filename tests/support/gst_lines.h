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
// later report. The pictures already decoded then lie later than the next
// ones, and the decoder says their times decrease. That is the player's own
// step, told by the offset it prints: a decreasing time of the pictures is
// left out when their jitter buffer's offset was lowered by more than the
// step, and the picture it went back from lies within the few seconds the
// player holds after the picture shown when the offset changed. The box's
// own times going back (its RTP times, or a report that moves them) make
// the same warning with no lowered offset before it, and still count.
class lip_sync_steps {
 public:
  // Takes one line the player printed; last_picture: the time of the last
  // picture it showed (seconds; -1 before any).
  void read(const std::string& line, double last_picture);
  // A video decoder's "decreasing timestamp (A < B)" that a lowered offset
  // explains.
  bool explains(const std::string& line) const;

 private:
  // rtspsrc holds two seconds of packets; the decoder and the sink's queue
  // a little more.
  static constexpr double held_seconds = 3;
  struct lowered {
    double by;     // seconds
    double shown;  // the last picture shown before it (seconds)
  };
  std::string video_;
  bool known_ = false;
  long long offset_ = 0;
  std::vector<lowered> lowered_;
};
