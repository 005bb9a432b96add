// Whole boxes started with encoder settings at the ends of their ranges: each
// stays up and its stream 0 plays, and a setting the emulated board makes
// otherwise is said once.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

struct settings_case {
  const char* name;
  const char* ini;     // box.ini lines of the settings under test
  int fps;             // pictures a second stream 0 runs at
  const char* note;    // what the emulated board says once, or nullptr
};

// Stream 0 small unless a case sizes it, stream 1 without outputs: the box
// encodes little beside what a case looks at.
constexpr const char* base_ini =
    "https_enable:0\n"
    "g0_s1_http_flv_enable:0\ng0_s1_http_fmp4_enable:0\n"
    "g0_s0_venc_width_height_same_as_input:0\n"
    "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n";

const settings_case cases[] = {
    {"h265_most_slices",
     "g0_s0_venc_codec:265\nslice_split_number:255\ng0_s0_venc_gop:30\n",
     30, "stream 0: 255 slices asked, 8 made"},
    {"h265_two_slices_shortest_gop_highest_rate_and_qp",
     "g0_s0_venc_codec:265\nslice_split_number:2\ng0_s0_venc_gop:1\ng0_s0_venc_rc_mode:10\n"
     "g0_s0_venc_bitrate:90000\ng0_s0_venc_cbr_stable:10\nmin_qp:35\nmax_qp:50\ng0_s0_venc_ts_muxrate:100000\n"
     "deblocking_alpha:6\ndeblocking_beta:-6\nsar_present:1\nsar_width:65535\nsar_height:1\npc_tv:0\n"
     "g0_vi_flip_mirror:3\ng0_vi_rotate:3\ng0_vi_monochrome:1\n",
     30, nullptr},
    {"h265_vbr_with_the_lowest_qp_ceiling",
     "g0_s0_venc_codec:265\nslice_split_number:2\ng0_s0_venc_rc_mode:1\ng0_s0_venc_min_qp:1\ng0_s0_venc_max_qp:11\n",
     30, "stream 0: --qp-limit-i 14~11 and the like taken with their low end at their high end"},
    {"h264_most_slices_longest_gop_lowest_rate_and_qp",
     "g0_s0_venc_codec:96\ng0_s0_venc_profile:1\nslice_split_number:255\ng0_s0_venc_gop:300\n"
     "g0_s0_venc_rc_mode:0\ng0_s0_venc_bitrate:32\ng0_s0_venc_cbr_stable:1\nmin_qp:1\nmax_qp:2\n"
     "deblocking_enable:0\nsar_present:1\nsar_width:1\nsar_height:65535\npc_tv:1\n",
     30, "stream 0: 255 slices asked, 8 made"},
    {"h264_two_slices_shortest_gop_highest_rate_and_qp",
     "g0_s0_venc_codec:96\ng0_s0_venc_profile:2\nslice_split_number:2\ng0_s0_venc_gop:1\ng0_s0_venc_rc_mode:10\n"
     "g0_s0_venc_bitrate:90000\ng0_s0_venc_cbr_stable:10\nmin_qp:35\nmax_qp:50\ng0_s0_venc_ts_muxrate:100000\n"
     "deblocking_alpha:-6\ndeblocking_beta:6\nsar_present:1\nsar_width:65535\nsar_height:1\npc_tv:0\n"
     "g0_vi_flip_mirror:3\ng0_vi_rotate:3\ng0_vi_monochrome:1\n",
     30, nullptr},
    {"h264_vbr_with_the_lowest_qp_ceiling",
     "g0_s0_venc_codec:96\ng0_s0_venc_rc_mode:1\ng0_s0_venc_min_qp:1\ng0_s0_venc_max_qp:11\n", 30,
     "stream 0: --qp-limit-i 14~11 and the like taken with their low end at their high end"},
    {"h264_one_picture_a_second_at_the_highest_rate",
     "g0_s0_venc_codec:96\ng0_s0_venc_prefer_framerate:1\ng0_s0_venc_gop:2\ng0_s0_venc_rc_mode:0\n"
     "g0_s0_venc_bitrate:90000\ng0_s0_venc_cbr_stable:10\n",
     1, "stream 0: 90000000 bit/s at 1/1 pictures a second taken as 8388608 bit/s"},
    {"h265_largest_picture_one_a_second_at_the_highest_rate",
     "g0_s0_venc_codec:265\ng0_s0_venc_prefer_width:3840\ng0_s0_venc_prefer_height:2160\n"
     "g0_s0_venc_prefer_framerate:1\ng0_s0_venc_gop:2\ng0_s0_venc_rc_mode:0\ng0_s0_venc_bitrate:90000\n",
     1, "stream 0: 90000000 bit/s at 1/1 pictures a second taken as 8388608 bit/s"},
    {"h264_largest_picture",
     "g0_s0_venc_codec:96\ng0_s0_venc_prefer_width:3840\ng0_s0_venc_prefer_height:2160\n"
     "g0_s0_venc_prefer_framerate:1\ng0_s0_venc_gop:2\n",
     1, nullptr},
    {"h264_smallest_picture_at_the_input_rate",
     "g0_s0_venc_codec:96\ng0_s0_venc_prefer_width:176\ng0_s0_venc_prefer_height:144\n"
     "g0_s0_venc_prefer_framerate:6000000\nslice_split_number:8\n",
     60, nullptr},
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int last_frame_count(const std::string& out) {
  size_t at = out.rfind("frame=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 6);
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
  std::filesystem::create_directories(root_ + "/box");
  ASSERT_TRUE(write_whole_file(root_ + "/box/box.ini", "p_http_port:" + std::to_string(free_tcp_port()) +
                                                          "\nhttp_port:" + std::to_string(free_tcp_port()) +
                                                          "\nrtsp_port:" + std::to_string(free_tcp_port()) + "\n" +
                                                          base_ini + c.ini));
  ASSERT_TRUE(proc_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_port), "-w", "0"}, {"ENCODERD_ROOT=" + root_},
                          root_ + ".out"));
  // The box starts on the no-signal picture and goes on to the live input in
  // its second cycle; both have encoded by the time a player is served.
  ASSERT_TRUE(proc_.wait_for([&] { return count_of(proc_.output(), "bsb_mem = ") >= 2; }, 240));

  // A player asks for a span of stream 0 until the box's loops are encoded
  // and it describes the stream (a 503 until then).
  const int span_s = c.fps >= 10 ? 6 : 10;
  std::string out;
  int rc = -1;
  for (int attempt = 0; attempt < 40 && proc_.running(); ++attempt) {
    out.clear();
    rc = run_and_capture({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-rtsp_transport",
                          "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0", "-an", "-t",
                          std::to_string(span_s), "-f", "null", "-"},
                         out, 240);
    if (last_frame_count(out) > 0) break;
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  EXPECT_EQ(rc, 0) << out;
  // A loaded machine may stall the box or the player for a while: a quarter
  // of the span's pictures, and never fewer than three.
  EXPECT_GE(last_frame_count(out), std::max(3, c.fps * span_s / 4)) << out;
  EXPECT_TRUE(proc_.running());
  const std::string log = proc_.output();
  if (c.note) {
    EXPECT_EQ(count_of(log, std::string("emulator: ") + c.note), 1u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(range_ends, encoder_settings, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<settings_case>& info) { return info.param.name; });

}  // namespace
