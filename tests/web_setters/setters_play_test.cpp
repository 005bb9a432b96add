// The whole process in host mode, changed through its web setters and
// judged by what ffprobe and ffmpeg decode from its outputs.
#include "capture/osd/text_render.h"
#include "platform/host/emulator/emu_encoder.h"
#include "platform/paths.h"
#include "tests/support/decoded_picture.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/web_setters/setters_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using std::chrono::steady_clock;

class setters_play : public box_process_fixture {
 protected:
  void SetUp() override {
    box_process_fixture::SetUp();
    rtsp_ = free_tcp_port();
  }
  bool start(const std::string& input, const std::string& ini_lines) { return start_box(input, ini_lines, rtsp_); }

  std::string status_without_login(const std::string& path) {
    std::string out;
    run_and_capture({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                     "http://127.0.0.1:" + std::to_string(http_) + path},
                    out, 30);
    return out;
  }

  std::string rtsp_url() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0"; }
  std::string ts_url() const { return "http://127.0.0.1:" + std::to_string(http_) + "/0.ts"; }

  // "codec,width,height" of the first video stream ffprobe finds.
  static std::string probe(const std::string& url) {
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    if (url.rfind("rtsp:", 0) == 0) argv.insert(argv.end(), {"-rtsp_transport", "tcp"});
    argv.insert(argv.end(), {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
                             "csv=p=0", url});
    std::string out;
    if (run_and_capture(argv, out, 30) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  }

  // Probes until the answer is want or the time is up; the last answer.
  static std::string probe_until(const std::string& url, const std::string& want, int seconds = 180) {
    auto until = steady_clock::now() + std::chrono::seconds(seconds);
    std::string got;
    while (steady_clock::now() < until) {
      got = probe(url);
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return got;
  }

  int rtsp_ = 0;
};

TEST_F(setters_play, a_new_codec_and_size_reach_rtsp_and_http_ts_clients) {
  ASSERT_TRUE(start("1920 1080 30 p hdmi 1 48000",
                    "g0_s0_venc_codec:96\n"
                    "g0_s0_venc_width_height_same_as_input:0\n"
                    "g0_s0_venc_prefer_width:1920\n"
                    "g0_s0_venc_prefer_height:1080\n"
                    "g0_s0_venc_gop:15\n"
                    "g0_s0_rtsp_enable:1\n"
                    "g0_s0_http_ts_enable:1\n"))
      << proc_.output();
  EXPECT_EQ(probe_until(rtsp_url(), "h264,1920,1080"), "h264,1920,1080");
  EXPECT_EQ(probe_until(ts_url(), "h264,1920,1080"), "h264,1920,1080");

  ASSERT_EQ(request("/set_output?output=0&venc_codec=265&venc_width=1280&venc_height=720"), "succeed");
  EXPECT_EQ(probe_until(rtsp_url(), "hevc,1280,720"), "hevc,1280,720");
  EXPECT_EQ(probe_until(ts_url(), "hevc,1280,720"), "hevc,1280,720");
  std::ifstream saved(root_ + "/box/box.ini");
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\ng0_s0_venc_codec:265\n"), std::string::npos);
  EXPECT_NE(text.find("\ng0_s0_venc_prefer_width:1280\n"), std::string::npos);
}

// Values that would stop the TS output or open an API route are refused by the
// running box, and the stream plays on; the same values stored in box.ini are
// put right at the next start.
TEST_F(setters_play, refused_values_leave_the_ts_stream_playing_and_stored_ones_are_put_right) {
  const std::string stream = "g0_s0_venc_codec:96\n"
                             "g0_s0_venc_width_height_same_as_input:0\n"
                             "g0_s0_venc_prefer_width:640\n"
                             "g0_s0_venc_prefer_height:360\n"
                             "g0_s0_venc_gop:15\n"
                             "g0_s0_http_ts_enable:1\n";
  ASSERT_TRUE(start("640 360 30 p hdmi 1 48000", stream)) << proc_.output();
  ASSERT_EQ(probe_until(ts_url(), "h264,640,360"), "h264,640,360");
  const std::string saved_before = file("/box/box.ini");

  const std::string long_name(500000, 'n');
  std::vector<std::string> refused = {
      "/set_output?output=0&multicast_ip=238.0.0.1;reboot",
      "/set_output?output=0&ts_video_pid=8191",
      "/set_output?output=0&ts_audio_pid=100",
      "/set_output?output=0&http_ts_uri=/get_sys",
      "/set_output?output=0&http_hls_uri=/debug",
      "/set_output?output=0&trtc_publish_room_id=4294975384&trtc_publish_room_id_type=0",
  };
  for (const std::string& target : refused) EXPECT_EQ(request(target), "failed") << target;
  const std::string form = root_ + "/long-name.form";
  std::ofstream(form) << "output=0&ts_service_name=" << long_name;
  std::string out;
  run_and_capture({"curl", "-s", "-S", "--max-time", "20", "-u", "admin:pw", "--data-binary", "@" + form,
                   "http://127.0.0.1:" + std::to_string(http_) + "/set_output"},
                  out, 30);
  EXPECT_EQ(out, "failed");
  EXPECT_EQ(file("/box/box.ini"), saved_before) << "nothing saved";
  EXPECT_EQ(status_without_login("/get_sys"), "401");
  EXPECT_EQ(status_without_login("/debug"), "401");
  EXPECT_EQ(probe(ts_url()), "h264,640,360") << "the TS output still plays";

  // The same values as a box.ini from before these checks holds them.
  proc_.stop();
  ASSERT_TRUE(start("640 360 30 p hdmi 1 48000", stream +
                                                     "g0_s0_http_hls_enable:1\n"
                                                     "g0_s0_http_hls_uri:/get_sys\n"
                                                     "g0_s0_multicast_ip:238.0.0.1;reboot\n"
                                                     "g0_s0_ts_video_pid:8191\n"
                                                     "g0_s0_venc_ts_service_name:" + long_name + "\n"
                                                     "g0_s0_trtc_publish_room_id:4294975384\n"
                                                     "g0_s0_trtc_publish_room_id_type:0\n"))
      << proc_.output().substr(0, 4000);
  EXPECT_EQ(probe_until(ts_url(), "h264,640,360"), "h264,640,360");
  EXPECT_EQ(status_without_login("/get_sys"), "401");
  const std::string log = proc_.output();
  for (const char* line : {"config: g0_s0_http_hls_uri is not valid, default used",
                           "config: g0_s0_multicast_ip is not valid, default used",
                           "config: g0_s0_ts_video_pid=8191 is not valid, default used",
                           "config: g0_s0_venc_ts_service_name is not valid, default used",
                           "config: g0_s0_trtc_publish_room_id does not fit the stream's other values"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // Saved as put right at the first change.
  ASSERT_EQ(request("/set_output?output=0&venc_gop=20"), "succeed");
  const std::string saved = file("/box/box.ini");
  for (const char* line : {"\ng0_s0_http_hls_uri:/0.m3u8\n", "\ng0_s0_multicast_ip:238.0.0.1\n",
                           "\ng0_s0_ts_video_pid:100\n", "\ng0_s0_venc_ts_service_name:Live\n",
                           "\ng0_s0_trtc_publish_room_id:8088\n"})
    EXPECT_NE(saved.find(line), std::string::npos) << line;
}

constexpr int pic_w = picture::width, pic_h = picture::height;
using picture::grab;
using picture::luma;
using picture::mean_diff;
using picture::rect;

TEST_F(setters_play, an_overlay_switched_on_shows_in_the_decoded_picture) {
  ASSERT_TRUE(start("640 360 30 p hdmi 1 48000",
                    std::string(small_h264_stream0_ini) +
                    "g0_s0_venc_bitrate:4000\n"
                    "g0_s0_rtsp_enable:1\n"
                    "g0_s0_osd0_enable:0\n"))
      << proc_.output();
  ASSERT_EQ(emu_socket_request(root_, "freeze 1"), "ok picture frozen");

  // The frozen input as the emulated board draws it.
  emu::stream_format f;
  f.width = pic_w;
  f.height = pic_h;
  luma input(size_t(pic_w) * pic_h);
  std::vector<uint8_t> u(size_t(pic_w / 2) * (pic_h / 2)), v(u.size()), scratch;
  emu::draw_stream_picture(f, input.data(), pic_w, u.data(), v.data(), pic_w / 2, 0, scratch);
  const rect whole{0, 0, pic_w, pic_h};

  // The live picture without any overlay (the first cycle shows the
  // no-signal picture).
  auto until = steady_clock::now() + std::chrono::seconds(120);
  luma before;
  while (steady_clock::now() < until) {
    before = grab(rtsp_url());
    if (!before.empty() && mean_diff(before, input, whole) < 9) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_FALSE(before.empty());
  ASSERT_LT(mean_diff(before, input, whole), 9) << "the live input is encoded";

  const std::string text = "SETTER";
  platform::set_box_root_for_tests(root_);
  varn::shared_buffer bitmap;
  ASSERT_EQ(render_text(28, text.c_str(), bitmap, "utf-8"), 0);
  platform::set_box_root_for_tests("");
  const rect area{32, 40, bitmap.width / 4 * 4, bitmap.height};

  ASSERT_EQ(request("/set_osd?enc_chn=0&osd_chn=0&enable=1&type=0&x=32&y=40&font_size=28&alpha=128"
                "&color=16777215&bcolor=0&txt=" + text),
            "succeed");
  luma after;
  until = steady_clock::now() + std::chrono::seconds(120);
  while (steady_clock::now() < until) {
    after = grab(rtsp_url());
    if (!after.empty() && mean_diff(after, before, area) > 40) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_FALSE(after.empty());
  EXPECT_GT(mean_diff(after, before, area), 40) << "the text area shows the overlay";
  EXPECT_LT(picture::mean_diff_outside(after, before, {area}), 9) << "the rest of the picture is unchanged";
}

}  // namespace
