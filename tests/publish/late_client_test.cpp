// A client that joins late gets the kept header (or init segment) and then
// units from a key picture on: ffmpeg must decode that without errors.
#include "core/config/config.h"
#include "core/file_util.h"
#include "outputs/flv_splitter.h"
#include "outputs/fmp4_splitter.h"
#include "tests/publish/unit_recorder.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

namespace {

// Encodes a short stream with ffmpeg, cuts it into units with a splitter, and checks that the
// header unit joined to later units decodes without an error. Both tests take the same path: make
// writes and reads back the stream, feed_in_pieces hands it to the splitter 8192 bytes at a time,
// the recorder keeps the units, and decode judges the joined bytes. The box and group settings are
// shared by the whole process, so the fixture saves them before a test and puts them back after
// it.
class late_client_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("late");
    saved_ = {box_cfg().audio_only, box_cfg().video_only, group_cfg().ai_samplerate};
  }
  void TearDown() override {
    box_cfg().audio_only = saved_[0];
    box_cfg().video_only = saved_[1];
    group_cfg().ai_samplerate = saved_[2];
    if (!HasFailure()) remove_tree(dir_);
  }
  // Four seconds of 320x240 H.264 (a key picture every second) with AAC.
  bytes make(const std::string& name, const std::vector<std::string>& format_args) {
    std::string file = dir_ + "/" + name;
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264", "-g",
                                     "25", "-c:a", "aac"};
    // ffmpeg applies output options to the file name that follows them, so the format options must
    // go in before the file.
    argv.insert(argv.end(), format_args.begin(), format_args.end());
    argv.push_back(file);
    std::string log;
    EXPECT_EQ(run_and_capture(argv, log), 0) << log;
    std::string content = read_whole_file(file);
    return bytes(content.begin(), content.end());
  }
  // Decodes every frame; returns "codec,width,height,frames" of the video.
  std::string decode(const bytes& stream, const std::string& name) {
    std::string file = dir_ + "/" + name;
    write_whole_file(file, std::string(stream.begin(), stream.end()));
    std::string errors;
    // At this log level ffmpeg prints errors only, so an empty log means that every frame decoded
    // cleanly.
    EXPECT_EQ(run_and_capture({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}, errors), 0);
    EXPECT_EQ(errors, "");
    std::string out;
    run_and_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                     "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file},
                    out);
    return out;
  }
  std::string dir_;
  std::vector<uint32_t> saved_;
};

TEST_F(late_client_test, flv_header_block_then_tags_from_the_second_key_picture) {
  box_cfg().audio_only = 0;
  box_cfg().video_only = 0;
  group_cfg().ai_samplerate = 48000;
  bytes stream = make("in.flv", {"-f", "flv"});
  unit_recorder rec;
  flv_splitter s(rec.sink());
  feed_in_pieces(stream, 8192, [&](const uint8_t* p, size_t n) { s.write(0, p, n); });
  ASSERT_FALSE(rec.units.empty());
  ASSERT_EQ(rec.units[0].kind, unit_header);

  bytes late = rec.units[0].data;
  int keys = 0;
  for (size_t i = 1; i < rec.units.size(); ++i) {
    if (rec.units[i].kind == unit_key) ++keys;
    // The count goes up before this check, so the second key picture itself is kept. With 100
    // frames and a key picture every 25, the first 25 are skipped and 75 remain to be decoded.
    if (keys >= 2) late.insert(late.end(), rec.units[i].data.begin(), rec.units[i].data.end());
  }
  ASSERT_GE(keys, 3);
  EXPECT_EQ(decode(late, "late.flv"), "h264,320,240,75\n");
}

TEST_F(late_client_test, fmp4_init_segment_then_fragments_from_the_second_on) {
  bytes stream = make("in.mp4", {"-movflags", "frag_keyframe+dash+delay_moov+skip_sidx+skip_trailer", "-frag_size",
                                 "10485760", "-frag_duration", "1200000", "-f", "mp4"});
  unit_recorder rec;
  fmp4_splitter s(rec.sink());
  feed_in_pieces(stream, 8192, [&](const uint8_t* p, size_t n) { s.write(0, p, n); });
  ASSERT_GE(rec.units.size(), 4u);
  ASSERT_EQ(rec.units[0].kind, unit_header);
  bytes late = rec.units[0].data;
  // Unit 0 is the init segment, already copied, and unit 1 is the first fragment, which the late
  // client missed.
  for (size_t i = 2; i < rec.units.size(); ++i) late.insert(late.end(), rec.units[i].data.begin(), rec.units[i].data.end());
  std::string got = decode(late, "late.mp4");
  EXPECT_EQ(got.rfind("h264,320,240,", 0), 0u) << got;
}

}  // namespace
