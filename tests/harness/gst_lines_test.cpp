// The player's own lip-sync steps, told apart from times that go back in
// what it was sent, on lines as GStreamer prints them.
#include "tests/support/gst_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string manager = "/GstPlayBin3:playbin3-0/GstURIDecodeBin3:uridecodebin3/GstURISourceBin:urisourcebin0/"
                            "GstRTSPSrc:rtspsrc0/GstRtpBin:manager/GstRtpJitterBuffer:";

// This line ties a buffer to its kind of media, and so decides whose ts-offset counts: the same
// lowering is expected to explain a step on the video buffer and not on the audio one.
std::string caps(const char* buffer, const char* media) {
  return manager + buffer + ".GstPad:sink: caps = application/x-rtp, media=(string)" + media +
         ", payload=(int)96, clock-rate=(int)90000";
}
std::string offset(const char* buffer, long long ns) { return manager + buffer + ": ts-offset = " + std::to_string(ns); }
const char* const video_decoder = "videodecoder gstvideodecoder.c:3152:gst_video_decoder_prepare_finish_frame:<avdec_h264-0>";
// The times stand in the order of the printed warning: the new, smaller one first, then the one it
// fell behind.
std::string decreasing(const char* element, const char* earlier, const char* later) {
  return std::string("0:00:06.359636795  3678 0x7f456800d0c0 WARN            ") + element +
         " decreasing timestamp (" + earlier + " < " + later + ")";
}

// An offset lowered by some amount moves the pictures after it back by that much while they
// advance by one interval, so the time falls by the amount less the interval. The rows vary the
// conditions around that rule: size, interval, buffer, direction, time of the change and number of
// warnings.
TEST(gst_lines, a_decreasing_picture_time_is_the_players_own_only_as_the_one_step_a_lowered_offset_of_the_pictures_makes) {
  const double frame = 1.0 / 30;  // the pictures' interval at 30 a second
  // 265129894 - 217107991 ns is 48.022 ms; less a frame of 33.333 ms that leaves 14.689 ms, and
  // 4.321327524 - 4.306637602 s is 14.690 ms. The microsecond between them shows that the match
  // cannot be exact.
  const std::string step_15_ms = decreasing(video_decoder, "0:00:04.306637602", "0:00:04.321327524");
  struct row {
    const char* what;
    const char* buffer;               // whose offset changes
    std::vector<long long> offsets;   // its offsets in turn (ns)
    double shown;                     // the last picture shown when it changed; -1: none, they come after
    double interval;                  // between the pictures shown (s); 0: none shown at all
    int dropped;                      // one of the ten pictures the decoder dropped (-1: none)
    std::vector<std::string> warnings;
    std::vector<bool> explained;
  };
  // The widest mismatch accepted is in the second row: 233329645 - 170816475 ns is 62.513 ms, less
  // 33.333 is 29.180, against a step of 29.305 ms. At 25 pictures a second the lowering of 48.022
  // ms leaves 8.022 ms, so a step of 8 ms passes and one of 14.69 ms is refused.
  const row rows[] = {
      {"lowered by 48 ms, a step of 48 ms less a frame", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, frame, -1,
       {step_15_ms}, {true}},
      {"lowered before any picture was shown", "rtpjitterbuffer0", {233329645, 170816475}, -1, frame, -1,
       {decreasing(video_decoder, "0:00:00.881640112", "0:00:00.910945481")}, {true}},
      {"a picture the decoder dropped among those shown", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, frame, 4,
       {step_15_ms}, {true}},
      {"pictures 25 a second: a step of 48 ms less their 40 ms", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, 0.04,
       -1, {decreasing(video_decoder, "0:00:04.313327524", "0:00:04.321327524")}, {true}},
      {"pictures 25 a second: the step of 30 a second", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, 0.04, -1,
       {step_15_ms}, {false}},
      {"a second warning after one lowering", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, frame, -1,
       {step_15_ms, decreasing(video_decoder, "0:00:04.406637602", "0:00:04.421327524")}, {true, false}},
      {"two lowerings, a warning of each", "rtpjitterbuffer0", {265129894, 217107991, 169086088}, 3.688, frame, -1,
       {step_15_ms, decreasing(video_decoder, "0:00:04.406637602", "0:00:04.421327524")}, {true, true}},
      {"a step below the lowering but not of it", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, frame, -1,
       {decreasing(video_decoder, "0:00:04.316327524", "0:00:04.321327524")}, {false}},
      {"a step larger than the offset was lowered", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, frame, -1,
       {decreasing(video_decoder, "0:00:04.206637602", "0:00:04.321327524")}, {false}},
      {"no picture shown to tell their interval by", "rtpjitterbuffer0", {265129894, 217107991}, -1, 0, -1,
       {step_15_ms}, {false}},
      {"the offset was raised", "rtpjitterbuffer0", {217107991, 265129894}, 3.688, frame, -1, {step_15_ms}, {false}},
      {"the offset did not change", "rtpjitterbuffer0", {217107991, 217107991}, 3.688, frame, -1, {step_15_ms},
       {false}},
      {"the sound's offset was lowered", "rtpjitterbuffer1", {265129894, 217107991}, 3.688, frame, -1, {step_15_ms},
       {false}},
      {"a picture before the one shown at the change", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, frame, -1,
       {decreasing(video_decoder, "0:00:03.306637602", "0:00:03.321327524")}, {false}},
      {"a picture long after the change", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, frame, -1,
       {decreasing(video_decoder, "0:00:09.306637602", "0:00:09.321327524")}, {false}},
      {"another element's decreasing time", "rtpjitterbuffer0", {265129894, 217107991}, 3.688, frame, -1,
       {decreasing("basesink gstbasesink.c:3100:gst_base_sink_chain:<sounds>", "0:00:04.306637602",
                   "0:00:04.321327524")},
       {false}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a fresh object, since the offsets and pictures it was told of are remembered
    // between calls.
    lip_sync_steps steps;
    // Ten pictures, the last at r.shown, or from the stream's start.
    auto show_pictures = [&] {
      // With shown at 3.688 and 30 a second the ten times run from 3.388 to 3.688; with -1 they
      // run from 0 to 0.3. Leaving out number 4 makes one gap of two frames, which must not upset
      // the interval.
      const double last = r.shown >= 0 ? r.shown : 9 * r.interval;
      for (int k = 0; r.interval > 0 && k < 10; ++k)
        if (k != r.dropped) steps.shown(last - (9 - k) * r.interval);
    };
    for (const std::string& line : {caps("rtpjitterbuffer0", "video"), caps("rtpjitterbuffer1", "audio"),
                                    offset(r.buffer, r.offsets.front())})
      steps.read(line);
    if (r.shown >= 0) show_pictures();
    for (const std::string& warning : r.warnings) EXPECT_FALSE(steps.explains(warning)) << "before the offset changed";
    for (size_t i = 1; i < r.offsets.size(); ++i) steps.read(offset(r.buffer, r.offsets[i]));
    if (r.shown < 0) show_pictures();
    // Asking has an effect: an explained warning uses up its lowering, so the verdicts depend on
    // the order, and one lowering followed by two equal steps gives true, then false.
    for (size_t i = 0; i < r.warnings.size(); ++i) EXPECT_EQ(steps.explains(r.warnings[i]), r.explained[i]) << i;
  }
}

}  // namespace
