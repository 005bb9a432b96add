// The whole process in host mode with a text, two time and a scrolling-text
// areas on stream 0: what ffmpeg decodes from the RTSP stream against what
// the emulated input draws, with the input frozen so only the OSD may move.
#include "capture/osd/text_render.h"
#include "platform/host/emulator/emu_encoder.h"
#include "platform/paths.h"
#include "tests/support/decoded_picture.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::steady_clock;
constexpr int pic_w = picture::width, pic_h = picture::height;
using picture::grab;
using picture::luma;
using picture::mean_diff;
using picture::mean_diff_outside;
using picture::pixels_changed;
using picture::rect;

class osd_play : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("osd-play");
    rtsp_ = free_tcp_port();
    ::mkdir((root_ + "/box").c_str(), 0755);
    ::mkdir((root_ + "/run").c_str(), 0755);
    std::ofstream(root_ + "/run/emu_input") << "640 360 30 p hdmi 1 48000\n";
  }
  void TearDown() override {
    proc_.stop();
    if (!HasFailure()) {
      remove_box_root(root_);
    }
  }

  bool start(const std::string& osd_lines) {
    std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << free_tcp_port() << "\n"
                                          << "http_port:" << free_tcp_port() << "\n"
                                          << "rtsp_port:" << free_tcp_port() << "\n"
                                          << "https_enable:0\n"
                                          << small_h264_stream0_ini
                                          << "g0_s0_venc_bitrate:4000\n"
                                             "g0_s0_rtsp_enable:1\n"
                                          << osd_lines;
    return proc_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_), "-w", "0"}, {"ENCODERD_ROOT=" + root_},
                       root_ + ".out") &&
           proc_.wait_for([this] { return live_cycle_encoding(); }, 60);
  }
  // The box starts on the no-signal picture, which carries the overlays as
  // well, and switches to the live input in its next cycle: a player that
  // came during the first cycle would show the no-signal picture.
  bool live_cycle_encoding() const {
    std::string out = proc_.output();
    size_t set_up = out.find("--enc-raw-yuv 0");
    return set_up != std::string::npos && out.find("bsb_mem = ", set_up) != std::string::npos;
  }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0"; }

  // The first picture of the emulated input, as the frozen input shows it.
  static luma input_picture() {
    emu::stream_format f;
    f.width = pic_w;
    f.height = pic_h;
    std::vector<uint8_t> y(size_t(pic_w) * pic_h), u(size_t(pic_w / 2) * (pic_h / 2)), v(u.size()), scratch;
    emu::draw_stream_picture(f, y.data(), pic_w, u.data(), v.data(), pic_w / 2, 0, scratch);
    return y;
  }

  // Grabs pictures until pred holds for one or the time is up; the last one.
  template <class Pred>
  luma wait_for_picture(Pred pred, int seconds = 60) {
    auto until = steady_clock::now() + std::chrono::seconds(seconds);
    luma p;
    while (steady_clock::now() < until) {
      p = grab(url());
      if (!p.empty() && pred(p)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return p;
  }

  std::string root_;
  int rtsp_ = 0;
  child_process proc_;
};

TEST_F(osd_play, text_times_and_scrolling_text_show_on_the_decoded_stream_and_nothing_else_changes) {
  const std::string text = "OSD 42";
  ASSERT_TRUE(start("g0_s0_osd0_enable:1\ng0_s0_osd0_type:0\ng0_s0_osd0_x:33\ng0_s0_osd0_y:40\n"
                    "g0_s0_osd0_font_size:28\ng0_s0_osd0_alpha:128\ng0_s0_osd0_color:16777215\n"
                    "g0_s0_osd0_bcolor:0\ng0_s0_osd0_txt:" + text + "\n"
                    "g0_s0_osd1_enable:1\ng0_s0_osd1_type:11\ng0_s0_osd1_x:40\ng0_s0_osd1_y:280\n"
                    "g0_s0_osd1_font_size:20\ng0_s0_osd1_alpha:128\ng0_s0_osd1_color:16777215\n"
                    "g0_s0_osd1_bcolor:0\n"
                    "g0_s0_osd2_enable:1\ng0_s0_osd2_type:10\ng0_s0_osd2_x:8\ng0_s0_osd2_y:150\n"
                    "g0_s0_osd2_font_size:24\ng0_s0_osd2_alpha:128\ng0_s0_osd2_color:0\n"
                    "g0_s0_osd2_bcolor:16777215\ng0_s0_osd2_txt:news ticker\n"
                    "g0_s0_osd3_enable:1\ng0_s0_osd3_type:11\ng0_s0_osd3_x:40\ng0_s0_osd3_y:320\n"
                    "g0_s0_osd3_font_size:20\ng0_s0_osd3_alpha:128\ng0_s0_osd3_color:16777215\n"
                    "g0_s0_osd3_bcolor:0\n"))
      << proc_.output();
  ASSERT_EQ(emu_socket_request(root_, "freeze 1"), "ok picture frozen");

  // What the box should show: the input's first picture with the text area
  // blended in, drawn here from the same font (opaque, black to white).
  const luma input = input_picture();
  platform::set_box_root_for_tests(root_);
  varn::shared_buffer bitmap, time_bitmap, scroll_bitmap;
  ASSERT_EQ(render_text(28, text.c_str(), bitmap, "utf-8"), 0);
  ASSERT_EQ(render_text(20, "2026-12-13 15:11:07       ", time_bitmap, "utf-8"), 0);
  ASSERT_EQ(render_text(24, "news ticker", scroll_bitmap, "utf-8"), 0);
  platform::set_box_root_for_tests("");
  const rect text_area{34, 40, bitmap.width / 4 * 4, bitmap.height};
  const rect time_area{40, 280, std::min(time_bitmap.width, pic_w - 40), std::min(time_bitmap.height, pic_h - 280)};
  const rect second_time_area{40, 320, std::min(time_bitmap.width, pic_w - 40),
                              std::min(time_bitmap.height, pic_h - 320)};
  const rect scroll_rows{0, 150, pic_w, scroll_bitmap.height};
  luma expected = input;
  for (int r = 0; r < text_area.h; ++r)
    for (int c = 0; c < text_area.w; ++c) {
      int k = bitmap.data()[size_t(r) * bitmap.width + c];
      expected[size_t(text_area.y + r) * pic_w + text_area.x + c] = uint8_t((255 * 16 + k * (235 - 16)) / 255);
    }

  // Wait for the text: the overlays are drawn a moment after the cycle
  // starts encoding.
  luma first = wait_for_picture([&](const luma& p) { return mean_diff(p, expected, text_area) < 20; });
  ASSERT_FALSE(first.empty());
  // Encoding costs the grainy input about 6 levels on average and sharp text
  // more; the same text one pixel off is about 30 away.
  EXPECT_LT(mean_diff(first, expected, text_area), 20) << "the text area as drawn";
  EXPECT_GT(mean_diff(first, input, text_area), 40) << "the text area differs from the input";
  EXPECT_LT(mean_diff_outside(first, input, {text_area, time_area, second_time_area, scroll_rows}), 9)
      << "the rest of the picture is the input's";
  // The time and the ticker are there too: their areas are not the input's.
  EXPECT_GT(mean_diff(first, input, time_area), 20);
  EXPECT_GT(mean_diff(first, input, second_time_area), 20);
  EXPECT_GT(mean_diff(first, input, scroll_rows), 20);

  // A second and a half later: the time has changed, the ticker moved, the
  // text and everything else stayed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  luma later = grab(url());
  ASSERT_FALSE(later.empty());
  EXPECT_GT(pixels_changed(first, later, time_area, 60), 10) << "the time is redrawn";
  EXPECT_GT(pixels_changed(first, later, second_time_area, 60), 10) << "the second time area is redrawn too";
  EXPECT_GT(pixels_changed(first, later, scroll_rows, 60), 200) << "the ticker moves";
  EXPECT_LT(mean_diff(later, expected, text_area), 20);
  EXPECT_LT(mean_diff_outside(first, later, {time_area, second_time_area, scroll_rows}), 4) << "nothing else moves";
  if (HasFailure()) {
    ADD_FAILURE() << "encoderd said:\n" << proc_.output_for_a_failure();
  }
}

}  // namespace
