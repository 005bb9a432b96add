// The player's own lip-sync steps, told apart from times that go back in
// what it was sent, on lines as GStreamer prints them.
#include "tests/support/gst_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string manager = "/GstPlayBin3:playbin3-0/GstURIDecodeBin3:uridecodebin3/GstURISourceBin:urisourcebin0/"
                            "GstRTSPSrc:rtspsrc0/GstRtpBin:manager/GstRtpJitterBuffer:";

std::string caps(const char* buffer, const char* media) {
  return manager + buffer + ".GstPad:sink: caps = application/x-rtp, media=(string)" + media +
         ", payload=(int)96, clock-rate=(int)90000";
}
std::string offset(const char* buffer, long long ns) { return manager + buffer + ": ts-offset = " + std::to_string(ns); }
const char* const video_decoder = "videodecoder gstvideodecoder.c:3152:gst_video_decoder_prepare_finish_frame:<avdec_h264-0>";
std::string decreasing(const char* element, const char* earlier, const char* later) {
  return std::string("0:00:06.359636795  3678 0x7f456800d0c0 WARN            ") + element +
         " decreasing timestamp (" + earlier + " < " + later + ")";
}

TEST(gst_lines, a_decreasing_picture_time_is_the_players_own_only_after_a_lowered_offset_of_the_pictures) {
  struct row {
    const char* what;
    const char* buffer;          // whose offset changes
    long long from, to;          // its offset before and after (ns)
    double shown;                // the picture shown when it changed
    std::string warning;
    bool explained;
  };
  const row rows[] = {
      {"lowered by 48 ms, a step of 15 ms", "rtpjitterbuffer0", 265129894, 217107991, 3.688,
       decreasing(video_decoder, "0:00:04.306637602", "0:00:04.321327524"), true},
      {"lowered before any picture was shown", "rtpjitterbuffer0", 233329645, 170816475, -1,
       decreasing(video_decoder, "0:00:00.881640112", "0:00:00.910945481"), true},
      {"a step larger than the offset was lowered", "rtpjitterbuffer0", 265129894, 217107991, 3.688,
       decreasing(video_decoder, "0:00:04.206637602", "0:00:04.321327524"), false},
      {"the offset was raised", "rtpjitterbuffer0", 217107991, 265129894, 3.688,
       decreasing(video_decoder, "0:00:04.306637602", "0:00:04.321327524"), false},
      {"the offset did not change", "rtpjitterbuffer0", 217107991, 217107991, 3.688,
       decreasing(video_decoder, "0:00:04.306637602", "0:00:04.321327524"), false},
      {"the sound's offset was lowered", "rtpjitterbuffer1", 265129894, 217107991, 3.688,
       decreasing(video_decoder, "0:00:04.306637602", "0:00:04.321327524"), false},
      {"a picture before the one shown at the change", "rtpjitterbuffer0", 265129894, 217107991, 3.688,
       decreasing(video_decoder, "0:00:03.306637602", "0:00:03.321327524"), false},
      {"a picture long after the change", "rtpjitterbuffer0", 265129894, 217107991, 3.688,
       decreasing(video_decoder, "0:00:09.306637602", "0:00:09.321327524"), false},
      {"another element's decreasing time", "rtpjitterbuffer0", 265129894, 217107991, 3.688,
       decreasing("basesink gstbasesink.c:3100:gst_base_sink_chain:<sounds>", "0:00:04.306637602", "0:00:04.321327524"), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    lip_sync_steps steps;
    const std::vector<std::string> lines = {caps("rtpjitterbuffer0", "video"), caps("rtpjitterbuffer1", "audio"),
                                            offset(r.buffer, r.from)};
    for (const std::string& line : lines) steps.read(line, -1);
    EXPECT_FALSE(steps.explains(r.warning)) << "before the offset changed";
    steps.read(offset(r.buffer, r.to), r.shown);
    EXPECT_EQ(steps.explains(r.warning), r.explained);
  }
}

}  // namespace
