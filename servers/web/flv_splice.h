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
//
// A new cycle's sound often starts before its first picture. The joint is
// placed by that picture, so the pictures keep the last container's rate
// (a player inferring the rate from the times finds the true one), and the
// sound before it is held until it comes and goes in front of it with the
// same offset, so sound and pictures stay together. Of the sound stamped
// before it, some comes after it too (the sound trails the pictures, by more
// on a slow machine); wherever it comes, what would fall at or before the
// last sound sent is left out.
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
  // verdict: whether the container follows on from the last (the one its
  // header came with); pictures: whether it carries video.
  header_verdict take_header(bool receiving, follow_on verdict, bool pictures = true);
  // One tag (or several, gathered): data and length become the bytes to
  // send, either the tags themselves or moved, a copy with their times moved
  // on (and, for the first picture of a container that follows on, the
  // sound held before it in front). False for a tag that is not sent now:
  // the end of a container's video sequence, which a viewer that goes on
  // never sees (its time is the container's own, not the stream's, and a
  // player takes it for the end of the stream), sound held until the
  // container's first picture, or sound that would fall at or before the
  // last sound sent.
  bool take_tags(const uint8_t*& data, size_t& length, std::vector<uint8_t>& moved);

 private:
  std::mutex mutex_;
  bool follow_on_ = false;     // the next picture sets the offset
  bool pictures_ = true;       // the current container carries video
  // Tags of a container that follows on, come before its first picture, in
  // their own times; the first one's time.
  std::vector<uint8_t> lead_;
  int64_t lead_first_ms_ = -1;
  int64_t last_audio_ms_ = -1;  // the latest sound time sent
  // Added to every tag's time, the sum rounded to the ms. It keeps its
  // fraction: the pictures of the next container then fall where the
  // rate of the last one puts them, and the whole-ms roundings of one joint
  // do not add up over the next ones.
  double offset_ms_ = 0;
  // Where the pictures of a container placed by its first picture go: that
  // picture's place, its own time and the step (0: none): the last
  // container's grid carried on, or the common rate a long run's fit names,
  // else that fit's own step.
  // A picture on that step is sent at its place rounded once, as the muxer
  // rounds its own times; the muxer's whole-ms times moved by a fraction
  // are rounded twice, a ms off at every third picture at 30 fps, and a
  // player inferring the rate then reads 29.97. A picture off the step
  // leaves the grid to the offset for the rest of the container.
  double grid_base_ms_ = 0;
  int64_t grid_first_own_ms_ = 0;
  double grid_step_ms_ = 0;
  int64_t grid_last_k_ = -1;  // the number on the grid of the last picture sent on it
  bool grid_trusted_ = false;  // its step is a common rate a long run named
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

  // Sets the offset so that the tag stamped own_ms falls at the next
  // picture's place, and hands the held tags over to go in front.
  void place_joint(int64_t own_ms, bool picture, std::vector<uint8_t>& front);
  // The time a tag of the current container is sent at.
  int64_t sent_time(bool picture, int64_t own_ms);
  void run_restart(int64_t first_ms);
  void run_add(int64_t ms);
  // Where the picture after the last one sent falls, in the times sent: on
  // the grid the last pictures went on, else on the run's fitted line; a
  // default frame after the last time sent when no run is known.
  double next_picture_ms() const;
  // The step of the run's fitted line; 0 before its second picture.
  double fitted_step() const;
};

