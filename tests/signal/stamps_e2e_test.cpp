// The times of what a box sends while its input is lost and comes back, and
// while its audio capture jitters: players read the fragmented-MP4 and TS
// outputs without a complaint, the no-signal pictures come at the rate the
// box asked for, and the outputs' guard never has to move a packet.
#include "tests/signal/whole_box.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* guard_line = "were moved later";

class stamps_e2e : public whole_box_suite {
 protected:
  static void SetUpTestSuite() {
    // A 60 fps input with stream 0 at 30 fps, its fMP4 and TS outputs on;
    // audio frames carry their capture times (no smoothing).
    start_box("stamps-e2e", "640 360 60 p hdmi 1 48000",
              "g0_vi_cap_width:640\n"
              "g0_vi_cap_height:360\n"
              "g0_vi_cap_framerate:60\n"
              "g0_s0_venc_codec:96\n"
              "g0_s0_venc_width_height_same_as_input:0\n"
              "g0_s0_venc_prefer_width:640\n"
              "g0_s0_venc_prefer_height:360\n"
              "g0_s0_venc_prefer_framerate:30\n"
              "g0_s0_venc_gop:15\n"
              "g0_s0_http_ts_enable:1\n"
              "g0_s0_http_fmp4_enable:1\n"
              "av_sync_strategy:0\n",
              free_tcp_port());
  }
  static void TearDownTestSuite() { stop_box(); }

  static std::string http(const std::string& path) { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  static size_t output_size() { return proc_->output().size(); }
  // The guard's lines since `from` in the box's output.
  static std::string guard_lines(size_t from) {
    std::string out = proc_->output(), lines;
    for (size_t at = out.find(guard_line, from); at != std::string::npos; at = out.find(guard_line, at + 1)) {
      size_t begin = out.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      lines += out.substr(begin, out.find('\n', at) - begin) + "\n";
    }
    return lines;
  }
  // Waits until a cycle in the wanted mode has begun capturing after `from`.
  static bool wait_for_cycle(size_t from, bool no_signal) {
    const std::string mode = no_signal ? "--enc-raw-yuv 1" : "--enc-raw-yuv 0";
    return proc_->wait_for(
        [&] {
          std::string out = proc_->output();
          size_t set_up = out.find(mode, from);
          return set_up != std::string::npos && out.find("bsb_mem = ", set_up) != std::string::npos;
        },
        60);
  }

  // A player decoding `seconds` of the stream: what it warned of about the
  // stream's times.
  static std::string play(const std::string& url, int seconds) {
    std::string out;
    int status = run_and_capture({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v", "warning", "-i", url, "-t",
                                  std::to_string(seconds), "-f", "null", "-"},
                                 out, seconds + 40);
    std::string warned;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("monoton") != std::string::npos || line.find("out of range") != std::string::npos ||
          line.find("nvalid") != std::string::npos)
        warned += line + "\n";
    if (status != 0) warned += "ffmpeg exit " + std::to_string(status) + "\n" + out;
    return warned;
  }

  // Steps between the packet times (seconds) of one stream of the output,
  // over `seconds` of it.
  static std::vector<double> steps(const std::string& url, const char* select, int seconds) {
    std::string out;
    run_and_capture({"ffprobe", "-v", "error", "-select_streams", select, "-read_intervals",
                     "%+" + std::to_string(seconds), "-show_entries", "packet=dts_time", "-of", "csv=p=0", url},
                    out, seconds + 40);
    std::vector<double> times, result;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-'))
        times.push_back(std::atof(line.c_str()));
    for (size_t i = 1; i < times.size(); ++i) result.push_back(times[i] - times[i - 1]);
    return result;
  }
};

TEST_F(stamps_e2e, signal_loss_and_return_keep_the_outputs_in_step) {
  ASSERT_TRUE(wait_for_cycle(0, false)) << proc_->output_for_a_failure();
  ASSERT_EQ(play(http("/0.mp4"), 2), "");
  const size_t from = output_size();

  ASSERT_EQ(emu_socket_request(root_, "signal 0"), "ok signal lost");
  ASSERT_TRUE(wait_for_cycle(from, true)) << proc_->output_for_a_failure();
  for (const char* path : {"/0.mp4", "/0.ts"}) EXPECT_EQ(play(http(path), 6), "") << path;
  // The no-signal pictures come at the stream's 30 a second, as the live ones.
  std::vector<double> pictures = steps(http("/0.mp4"), "v:0", 4);
  ASSERT_GT(pictures.size(), 20u);
  EXPECT_GT(*std::min_element(pictures.begin(), pictures.end()), 0.9 / 30);

  const size_t lost = output_size();
  ASSERT_EQ(emu_socket_request(root_, "signal 1"), "ok signal present");
  ASSERT_TRUE(wait_for_cycle(lost, false)) << proc_->output_for_a_failure();
  EXPECT_EQ(play(http("/0.mp4"), 3), "");
  EXPECT_EQ(guard_lines(from), "");
}

TEST_F(stamps_e2e, audio_whose_capture_jitters_by_8_ms_needs_no_mending) {
  ASSERT_EQ(emu_socket_request(root_, "audio jitter 8"), "ok audio jitter 8 ms");
  const size_t from = output_size();
  // The jitter reaches the audio frames' times: 1024 samples at 48 kHz are
  // 21.3 ms apart, give or take up to 16 ms.
  std::vector<double> frames = steps(http("/0.mp4"), "a:0", 4);
  ASSERT_GT(frames.size(), 50u);
  auto [low, high] = std::minmax_element(frames.begin(), frames.end());
  EXPECT_GT(*high - *low, 0.008);
  EXPECT_EQ(play(http("/0.mp4"), 8), "");
  EXPECT_EQ(guard_lines(from), "");
  EXPECT_EQ(emu_socket_request(root_, "audio jitter 0"), "ok audio jitter 0 ms");
}

}  // namespace
