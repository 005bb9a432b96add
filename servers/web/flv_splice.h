// One stream's FLV body as its viewers see it across the output's containers.
//
// Each encoding cycle opens the FLV output afresh: a new file header and
// sequence headers, and tag times that start over. The viewers already
// receiving keep their connection and never get a second file header; the
// splice moves the times of the new container's tags on so that they follow
// the last tag sent by one frame. A new container that does not follow on
// (outputs/follow_on.h: another codec, picture size or audio setup) cannot be
// carried on: its viewers must be sent away so that their players start over
// with the new header. A container that starts with
// nobody receiving starts afresh, with its own times, as for a first viewer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "outputs/follow_on.h"

class flv_splice {
 public:
  enum class header_verdict {
    carry_on,    // the receiving viewers go on with the next tags
    other_kind,  // the container does not follow on: the receiving viewers must be ended
  };

  // The header block of a new container (file header, script and sequence
  // header tags) has come; receiving: whether any viewer is receiving now;
  // verdict: whether the container follows on from the last (the output's
  // last_follow_on).
  header_verdict take_header(bool receiving, follow_on verdict);
  // One tag (or several, gathered): data becomes the bytes to send, either
  // itself or moved, a copy with its times moved on. False for a tag that
  // is not sent: the end of a container's video sequence, which a viewer
  // that goes on never sees (its time is the container's own, not the
  // stream's, and a player takes it for the end of the stream).
  bool take_tags(const uint8_t*& data, size_t length, std::vector<uint8_t>& moved);

 private:
  std::mutex mutex_;
  bool follow_on_ = false;     // the next tag sets the offset
  // Added to every tag's time, the sum rounded to the ms. It keeps its
  // fraction: the pictures of the next container then fall where the
  // rate of the last one puts them, and the whole-ms roundings of one joint
  // do not add up over the next ones.
  double offset_ms_ = 0;
  int64_t last_sent_ms_ = -1;  // the latest time sent
  // The steady run of the current container's pictures, in its own times:
  // the last picture, the first, the steps since, and the sums of a
  // straight-line fit of the times (from the first) against the pictures'
  // numbers. Tag times are whole ms, so one step is 33 or 34 at 30 fps;
  // the fit gives the rate and where the pictures fall to well under a ms.
  int64_t last_video_ms_ = -1;
  int64_t run_first_ms_ = -1;
  int64_t run_steps_ = 0;
  double sum_k_ = 0, sum_kk_ = 0, sum_t_ = 0, sum_kt_ = 0;

  void run_restart(int64_t first_ms);
  void run_add(int64_t ms);
  // Where the picture after the last one sent falls, in the times sent: on
  // the run's fitted line; a default frame after the last time sent when
  // no run is known.
  double next_picture_ms() const;
};

