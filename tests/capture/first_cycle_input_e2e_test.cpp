// Players get the input's size without a signal change to make the box look
// again: from the first cycle of a box saved for another input on, and once
// a forced no-signal picture during which the input changed has ended.
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// "width,height" of the first video stream ffprobe finds at url, as its
// description says or, with decoded, as its first decoded picture is; empty
// when it finds none.
std::string probed_size(const std::string& url, bool decoded = false) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (url.rfind("rtsp:", 0) == 0) argv.insert(argv.end(), {"-rtsp_transport", "tcp"});
  argv.insert(argv.end(), {"-select_streams", "v:0"});
  if (decoded) argv.insert(argv.end(), {"-read_intervals", "%+#10"});
  argv.insert(argv.end(), {"-show_entries", decoded ? "frame=width,height" : "stream=width,height"});
  argv.insert(argv.end(), {"-of", "csv=p=0", url});
  std::string out;
  if (run_and_capture(argv, out, 30) != 0) return "";
  out = out.substr(0, out.find('\n'));
  // A frame's line may end in an empty field.
  while (!out.empty() && (out.back() == '\r' || out.back() == ',')) out.pop_back();
  return out;
}

// A cycle on the live input (or on the no-signal picture) was set up after
// `from` in the box's output, and its capture runs.
bool cycle_runs(const child_process& box, bool no_signal, size_t from = 0) {
  const std::string out = box.output();
  size_t set_up = out.find(no_signal ? "--enc-raw-yuv 1" : "--enc-raw-yuv 0", from);
  return set_up != std::string::npos && out.find("bsb_mem = ", set_up) != std::string::npos;
}

// The box began the cycle on the live input, after the no-signal one it
// starts on, and that cycle's capture runs.
bool live_cycle_runs(const child_process& box) { return cycle_runs(box, false); }

TEST(first_cycle_input, a_box_saved_for_1080p_started_on_640x360_sends_640x360_from_its_first_picture) {
  const std::string root = make_temp_dir("first-input");
  const int http_port = free_tcp_port(), rtsp_port = free_tcp_port();
  std::filesystem::create_directories(root + "/box");
  std::filesystem::create_directories(root + "/run");
  std::ofstream(root + "/run/emu_input") << "640 360 30 p hdmi 1 48000\n";
  std::ofstream(root + "/box/box.ini") << "p_http_port:" << http_port << "\nhttp_port:" << free_tcp_port()
                                       << "\nrtsp_port:" << free_tcp_port()
                                       << "\nhttps_enable:0\ng0_vi_cap_width:1920\ng0_vi_cap_height:1080\n"
                                          "g0_vi_cap_framerate:60\ng0_s0_venc_codec:96\n"
                                          "g0_s0_venc_width_height_same_as_input:1\n"
                                          "g0_s0_http_flv_enable:1\ng0_s0_rtsp_enable:1\n";
  child_process box;
  ASSERT_TRUE(box.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_port), "-w", "0"}, {"ENCODERD_ROOT=" + root},
                        root + ".out"));
  ASSERT_TRUE(box.wait_for_output("rtsp:" + std::to_string(rtsp_port), 60000)) << box.output_for_a_failure();

  const struct {
    const char* name;
    std::string url;
  } outputs[] = {{"RTSP", "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0"},
                 {"FLV", "http://127.0.0.1:" + std::to_string(http_port) + "/0.flv"}};
  // Right after start: until the first cycle has described the stream a
  // player is told to come back, and comes back.
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.name);
    std::string size;
    ASSERT_TRUE(box.wait_for([&] { return !(size = probed_size(o.url)).empty(); }, 120))
        << box.output_for_a_failure();
    EXPECT_EQ(size, "640,360");
  }
  // And once the live input is encoded.
  ASSERT_TRUE(box.wait_for([&] { return live_cycle_runs(box); }, 120)) << box.output_for_a_failure();
  for (const auto& o : outputs) {
    SCOPED_TRACE(std::string(o.name) + ", live input");
    EXPECT_EQ(probed_size(o.url), "640,360");
  }
  EXPECT_EQ(box.output().find("0.v:640x360p@30"), box.output().rfind("0.v:640x360p@30"))
      << "the input was reported again: the size may have come from the second report";
  box.stop();
  if (!::testing::Test::HasFailure()) remove_box_root(root);
}

TEST(first_cycle_input, an_input_changed_under_the_forced_no_signal_picture_is_sent_at_its_size_once_it_ends) {
  const std::string root = make_temp_dir("forced-input");
  const int http_port = free_tcp_port(), rtsp_port = free_tcp_port();
  std::filesystem::create_directories(root + "/box");
  std::filesystem::create_directories(root + "/run");
  std::ofstream(root + "/run/emu_input") << "640 360 30 p hdmi 1 48000\n";
  std::ofstream(root + "/box/box.ini") << "p_http_port:" << http_port << "\nhttp_port:" << free_tcp_port()
                                       << "\nrtsp_port:" << free_tcp_port()
                                       << "\nhttps_enable:0\nhtml_username:admin\nhtml_password:pw\n"
                                          "g0_vi_cap_width:640\ng0_vi_cap_height:360\ng0_vi_cap_framerate:30\n"
                                          "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:1\n"
                                          "g0_s0_http_flv_enable:1\ng0_s0_rtsp_enable:1\n";
  child_process box;
  ASSERT_TRUE(box.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_port), "-w", "0"}, {"ENCODERD_ROOT=" + root},
                        root + ".out"));
  ASSERT_TRUE(box.wait_for([&] { return live_cycle_runs(box); }, 120)) << box.output_for_a_failure();
  auto set_adv = [&](const std::string& query) {
    std::string reply;
    run_and_capture({"curl", "-s", "--max-time", "20", "--digest", "-u", "admin:pw",
                     "http://127.0.0.1:" + std::to_string(http_port) + "/set_adv?" + query},
                    reply, 30);
    return reply;
  };

  size_t from = box.output().size();
  ASSERT_EQ(set_adv("no_sig_pic_always=1"), "succeed");
  ASSERT_TRUE(box.wait_for([&] { return cycle_runs(box, true, from); }, 120)) << box.output_for_a_failure();
  from = box.output().size();
  ASSERT_EQ(emu_socket_request(root, "input 1280x720p@30"), "ok input 1280x720p@30 hdmi signal");
  // The report has reached the box before the forced picture ends.
  ASSERT_TRUE(box.wait_for([&] { return box.output().find("0.v:1280x720p@30", from) != std::string::npos; }, 60))
      << box.output_for_a_failure();
  from = box.output().size();
  ASSERT_EQ(set_adv("no_sig_pic_always=0"), "succeed");
  ASSERT_TRUE(box.wait_for([&] { return cycle_runs(box, false, from); }, 120)) << box.output_for_a_failure();

  const struct {
    const char* name;
    std::string url;
  } outputs[] = {{"RTSP", "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0"},
                 {"FLV", "http://127.0.0.1:" + std::to_string(http_port) + "/0.flv"}};
  // A player that comes as the cycle begins may still be told the forced
  // cycle's stream and be sent away: what counts is what it decodes.
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.name);
    std::string size;
    ASSERT_TRUE(box.wait_for([&] { return !(size = probed_size(o.url, true)).empty(); }, 120))
        << box.output_for_a_failure();
    EXPECT_EQ(size, "1280,720");
  }
  box.stop();
  if (!::testing::Test::HasFailure()) remove_box_root(root);
}

}  // namespace
