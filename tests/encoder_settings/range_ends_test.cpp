// Whole boxes started with encoder settings at the ends of their ranges: each
// stays up and its stream 0 plays, and a setting the emulated board makes
// otherwise is said once.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// How the case's player reaches stream 0.
enum class player {
  rtsp,        // RTSP, interleaved in the TCP connection
  http_mjpeg,  // the box's HTTP MJPEG output (RTP/JPEG cannot say a size above 2040)
};

struct settings_case {
  const char* name;
  const char* ini;   // box.ini lines of the settings under test
  int fps;           // pictures a second stream 0 runs at
  const char* size;  // stream 0's pictures as the player decodes them
  // What the emulated board says once, a note a line, or nullptr.
  const char* notes;
  // Header fields the stream carries, "name = value" a line, as ffmpeg's
  // header trace prints them for the first picture (nullptr: none checked).
  const char* fields = nullptr;
  player via = player::rtsp;
};

// Stream 0 small unless a case sizes it, stream 1 without outputs: the box
// encodes little beside what a case looks at. The box keeps the first line of
// a key, so these follow the case's lines.
constexpr const char* base_ini =
    "https_enable:0\n"
    "g0_s1_http_flv_enable:0\ng0_s1_http_fmp4_enable:0\n"
    "g0_s0_venc_width_height_same_as_input:0\n"
    "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n";

const settings_case cases[] = {
    {"h265_most_slices",
     "g0_s0_venc_codec:265\nslice_split_number:255\ng0_s0_venc_gop:30\n",
     30, "640x360", "stream 0: 255 slices asked, 8 made"},
    {"h265_most_slices_lowest_rate_and_qp",
     "g0_s0_venc_codec:265\nslice_split_number:255\ng0_s0_venc_gop:30\ng0_s0_venc_rc_mode:0\n"
     "g0_s0_venc_bitrate:32\ng0_s0_venc_cbr_stable:1\nmin_qp:1\nmax_qp:2\ndeblocking_enable:0\n"
     "sar_present:1\nsar_width:1\nsar_height:65535\npc_tv:1\n",
     30, "640x360",
     "stream 0: 255 slices asked, 8 made\n"
     "stream 0: sample aspect ratio 1/65535 taken as 1/640 (the nearest a 640x360 picture takes here)\n",
     "pps_deblocking_filter_disabled_flag = 1\naspect_ratio_idc = 255\nsar_width = 1\nsar_height = 640\n"},
    {"h265_two_slices_shortest_gop_highest_rate_and_qp",
     "g0_s0_venc_codec:265\nslice_split_number:2\ng0_s0_venc_gop:1\ng0_s0_venc_rc_mode:10\n"
     "g0_s0_venc_bitrate:90000\ng0_s0_venc_cbr_stable:10\nmin_qp:35\nmax_qp:50\ng0_s0_venc_ts_muxrate:100000\n"
     "deblocking_alpha:6\ndeblocking_beta:-6\nsar_present:1\nsar_width:65535\nsar_height:1\npc_tv:0\n"
     "g0_vi_flip_mirror:3\ng0_vi_rotate:3\ng0_vi_monochrome:1\n",
     30, "640x360", "stream 0: sample aspect ratio 65535/1 taken as 360/1 (the nearest a 640x360 picture takes here)\n",
     "pps_tc_offset_div2 = 6\npps_beta_offset_div2 = -6\naspect_ratio_idc = 255\nsar_width = 360\nsar_height = 1\n"},
    {"h265_vbr_with_the_lowest_qp_ceiling",
     "g0_s0_venc_codec:265\nslice_split_number:2\ng0_s0_venc_rc_mode:1\ng0_s0_venc_min_qp:1\ng0_s0_venc_max_qp:11\n",
     30, "640x360", "stream 0: --qp-limit-i 14~11 and the like taken with their low end at their high end"},
    {"h264_most_slices_longest_gop_lowest_rate_and_qp",
     "g0_s0_venc_codec:96\ng0_s0_venc_profile:1\nslice_split_number:255\ng0_s0_venc_gop:300\n"
     "g0_s0_venc_rc_mode:0\ng0_s0_venc_bitrate:32\ng0_s0_venc_cbr_stable:1\nmin_qp:1\nmax_qp:2\n"
     "deblocking_enable:0\nsar_present:1\nsar_width:1\nsar_height:65535\npc_tv:1\n",
     30, "640x360",
     "stream 0: 255 slices asked, 8 made\n"
     "stream 0: sample aspect ratio 1/65535 taken as 1/640 (the nearest a 640x360 picture takes here)\n",
     "disable_deblocking_filter_idc = 1\naspect_ratio_idc = 255\nsar_width = 1\nsar_height = 640\n"},
    {"h264_two_slices_shortest_gop_highest_rate_and_qp",
     "g0_s0_venc_codec:96\ng0_s0_venc_profile:2\nslice_split_number:2\ng0_s0_venc_gop:1\ng0_s0_venc_rc_mode:10\n"
     "g0_s0_venc_bitrate:90000\ng0_s0_venc_cbr_stable:10\nmin_qp:35\nmax_qp:50\ng0_s0_venc_ts_muxrate:100000\n"
     "deblocking_alpha:-6\ndeblocking_beta:6\nsar_present:1\nsar_width:65535\nsar_height:1\npc_tv:0\n"
     "g0_vi_flip_mirror:3\ng0_vi_rotate:3\ng0_vi_monochrome:1\n",
     30, "640x360", "stream 0: sample aspect ratio 65535/1 taken as 360/1 (the nearest a 640x360 picture takes here)\n",
     "slice_alpha_c0_offset_div2 = -6\nslice_beta_offset_div2 = 6\naspect_ratio_idc = 255\nsar_width = 360\n"
     "sar_height = 1\n"},
    {"h264_vbr_with_the_lowest_qp_ceiling",
     "g0_s0_venc_codec:96\ng0_s0_venc_rc_mode:1\ng0_s0_venc_min_qp:1\ng0_s0_venc_max_qp:11\n", 30, "640x360",
     "stream 0: --qp-limit-i 14~11 and the like taken with their low end at their high end"},
    {"h264_one_picture_a_second_at_the_highest_rate",
     "g0_s0_venc_codec:96\ng0_s0_venc_prefer_framerate:1\ng0_s0_venc_gop:2\ng0_s0_venc_rc_mode:0\n"
     "g0_s0_venc_bitrate:90000\ng0_s0_venc_cbr_stable:10\n",
     1, "640x360", "stream 0: 90000000 bit/s at 1/1 pictures a second taken as 8388608 bit/s"},
    {"h265_largest_picture_one_a_second_at_the_highest_rate",
     "g0_s0_venc_codec:265\ng0_s0_venc_prefer_width:3840\ng0_s0_venc_prefer_height:2160\n"
     "g0_s0_venc_prefer_framerate:1\ng0_s0_venc_gop:2\ng0_s0_venc_rc_mode:0\ng0_s0_venc_bitrate:90000\n",
     1, "3840x2160", "stream 0: 90000000 bit/s at 1/1 pictures a second taken as 8388608 bit/s"},
    {"h264_largest_picture",
     "g0_s0_venc_codec:96\ng0_s0_venc_prefer_width:3840\ng0_s0_venc_prefer_height:2160\n"
     "g0_s0_venc_prefer_framerate:1\ng0_s0_venc_gop:2\n",
     1, "3840x2160", nullptr},
    // Stream 0 is never narrower than 448 nor lower than 180, and its height
    // is a multiple of 8.
    {"h264_smallest_picture_at_the_input_rate",
     "g0_s0_venc_codec:96\ng0_s0_venc_prefer_width:176\ng0_s0_venc_prefer_height:144\n"
     "g0_s0_venc_prefer_framerate:6000000\nslice_split_number:8\n",
     60, "448x184", nullptr},
    // MJPEG takes no qp, profile, GOP or deblocking; its quality is the
    // board's own. Slices do not cut a JPEG picture.
    {"mjpeg_smallest_picture_at_the_input_rate_lowest_rate",
     "g0_s0_venc_codec:1002\ng0_s0_venc_prefer_width:176\ng0_s0_venc_prefer_height:144\n"
     "g0_s0_venc_prefer_framerate:6000000\nslice_split_number:255\ng0_s0_venc_bitrate:32\n"
     "sar_present:1\nsar_width:1\nsar_height:65535\npc_tv:1\n",
     60, "448x184", "stream 0: sample aspect ratio 1/65535 taken as 1/448 (the nearest a 448x184 picture takes here)\n"},
    {"mjpeg_one_picture_a_second_at_the_highest_rate",
     "g0_s0_venc_codec:1002\ng0_s0_venc_prefer_framerate:1\ng0_s0_venc_bitrate:90000\nslice_split_number:2\n"
     "sar_present:1\nsar_width:65535\nsar_height:1\npc_tv:0\n"
     "g0_vi_flip_mirror:3\ng0_vi_rotate:3\ng0_vi_monochrome:1\n",
     1, "640x360", "stream 0: sample aspect ratio 65535/1 taken as 360/1 (the nearest a 640x360 picture takes here)\n"},
    {"mjpeg_largest_picture",
     "g0_s0_venc_codec:1002\ng0_s0_venc_prefer_width:3840\ng0_s0_venc_prefer_height:2160\n"
     "g0_s0_venc_prefer_framerate:1\ng0_vi_flip_mirror:2\n",
     1, "3840x2160", nullptr, nullptr, player::http_mjpeg},
};

int last_frame_count(const std::string& out) {
  size_t at = out.rfind("frame=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 6);
}

// The size of the player's input stream ("640x360"), from the stream line
// ffmpeg prints for its input.
std::string decoded_size(const std::string& out) {
  size_t at = out.find("Input #0");
  at = at == std::string::npos ? at : out.find("Stream #0:0", at);
  if (at == std::string::npos) return "";
  std::string line = out.substr(at, out.find('\n', at) - at);
  std::smatch m;
  return std::regex_search(line, m, std::regex(R"(, (\d+x\d+))")) ? m[1].str() : "";
}

// What the player's demuxer and decoder said about the stream: a picture it
// could not take, or took only in part.
std::string player_complaints(const std::string& out) {
  static const std::regex complaint(R"(\[(rtsp|rtp|mpjpeg|mjpeg|h264|hevc) @ 0x[0-9a-f]+\] [^\n]*)");
  std::string found;
  for (std::sregex_iterator it(out.begin(), out.end(), complaint), end; it != end; ++it) found += it->str() + "\n";
  return found;
}

// The fields of the wanted list ("name = value" a line) that no line of
// ffmpeg's header trace shows with that value.
std::string fields_missing(const std::string& trace, const std::string& wanted) {
  std::string missing;
  std::istringstream lines(wanted);
  for (std::string field; std::getline(lines, field);) {
    const size_t eq = field.find(" = ");
    const std::regex shown("\\] \\d+ +" + field.substr(0, eq) + " +[01]+ = " + field.substr(eq + 3) + "\\n");
    if (!std::regex_search(trace, shown)) missing += field + "\n";
  }
  return missing;
}

class encoder_settings : public ::testing::TestWithParam<settings_case> {
 protected:
  void SetUp() override { root_ = make_temp_dir("encoder_settings"); }
  void TearDown() override {
    proc_.stop();
    if (HasFailure())
      ADD_FAILURE() << "encoderd said:\n" << proc_.output_for_a_failure();
    else
      remove_box_root(root_);
  }

  std::string root_;
  child_process proc_;
};

TEST_P(encoder_settings, the_box_stays_up_and_stream_zero_plays) {
  const settings_case& c = GetParam();
  const int rtsp_port = free_tcp_port();
  const int http_port = free_tcp_port();
  std::filesystem::create_directories(root_ + "/box");
  ASSERT_TRUE(write_whole_file(root_ + "/box/box.ini", std::string(c.ini) + "http_port:" + std::to_string(http_port) +
                                                          "\np_http_port:" + std::to_string(free_tcp_port()) +
                                                          "\nrtsp_port:" + std::to_string(free_tcp_port()) + "\n" +
                                                          base_ini));
  ASSERT_TRUE(proc_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_port), "-w", "0"}, {"ENCODERD_ROOT=" + root_},
                          root_ + ".out"));
  // The box starts on the no-signal picture and goes on to the live input in
  // its second cycle; both have encoded by the time a player is served.
  ASSERT_TRUE(proc_.wait_for([&] { return count_of(proc_.output(), "bsb_mem = ") >= 2; }, 240));

  // A player asks for a span of stream 0 until the box's loops are encoded
  // and it describes the stream (a 503 until then); any other end is the
  // player's answer. The MJPEG parts over
  // HTTP carry no times of their own: they are timed as they arrive.
  const int span_s = c.fps >= 10 ? 6 : 10;
  std::vector<std::string> input = {"-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0"};
  if (c.via == player::http_mjpeg)
    input = {"-use_wallclock_as_timestamps", "1", "-i", "http://127.0.0.1:" + std::to_string(http_port) + "/0.mjpg"};
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-stats"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-an", "-t", std::to_string(span_s), "-f", "null", "-"});
  std::string out;
  int rc = -1;
  for (int attempt = 0; attempt < 40 && proc_.running(); ++attempt) {
    out.clear();
    rc = run_and_capture(argv, out, 240);
    if (last_frame_count(out) > 0 || out.find("Server returned 5XX") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(decoded_size(out), c.size) << out;
  // A loaded machine may stall the box or the player for a while: a quarter
  // of the span's pictures, and never fewer than three.
  EXPECT_GE(last_frame_count(out), std::max(3, c.fps * span_s / 4)) << out;
  EXPECT_EQ(player_complaints(out), "") << out;
  if (c.fields) {
    // The settings reach the stream itself: its headers carry them.
    std::string trace;
    EXPECT_EQ(run_and_capture({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-rtsp_transport", "tcp",
                               "-i", input.back(), "-map", "0:v", "-c", "copy", "-bsf:v", "trace_headers",
                               "-frames:v", "1", "-f", "null", "-"},
                              trace, 240),
              0)
        << trace;
    EXPECT_EQ(fields_missing(trace, c.fields), "") << trace;
  }
  EXPECT_TRUE(proc_.running());
  const std::string log = proc_.output();
  std::istringstream notes(c.notes ? c.notes : "");
  for (std::string note; std::getline(notes, note);) EXPECT_EQ(count_of(log, "emulator: " + note), 1u) << note << "\n" << log;
  // The emulated board takes what the host's encoders refuse otherwise
  // itself: their own warnings at every encoder opened never show.
  EXPECT_EQ(count_of(log, "ignoring invalid SAR"), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(range_ends, encoder_settings, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<settings_case>& info) { return info.param.name; });

}  // namespace
