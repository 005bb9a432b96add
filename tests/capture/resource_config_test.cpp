// Filling the Lua resource template: window, buffers, main-buffer swap.
#include "capture/resource_config.h"
#include "core/config/config.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Generates a resource file from this small template and compares the whole result with the
// expected text. The fixture writes the template under the test root and fills the group settings
// with a 1920x1080 input and five streams. A test changes some settings, calls generate() and
// reads back the produced file together with the log. Each placeholder the layout fills is printed
// on a labelled line, so one comparison covers window, buffers, rates and canvases.
const char* const probe_template =
    "win=%%vi0_x%%,%%vi0_y%%,%%vi0_width%%x%%vi0_height%%@%%vi0_fps%%\n"
    "vo=%%vo_width%%x%%vo_height%%\n"
    "main=%%main_width%%x%%main_height%%\n"
    "b1=%%ve1_width%%x%%ve1_height%% b2=%%ve2_width%%x%%ve2_height%% b3=%%ve3_width%%x%%ve3_height%% "
    "b4=%%ve4_width%%x%%ve4_height%%\n"
    "fps=%%ve0_fps%%,%%ve1_fps%%,%%ve2_fps%%,%%ve3_fps%%,%%ve4_fps%%\n"
    "canvas=%%canvas_0%%,%%canvas_1%%,%%canvas_2%%,%%canvas_3%%\n"
    "src=%%vsrc_id%%,%%vsrc_0_status%%,%%vsrc_1_status%%\n";

class resource_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_ = group_cfg();
    std::ofstream(root_ + "/config_t1.lua") << probe_template;
    group_config& g = group_cfg();
    g.vi_cap_width = 1920;
    g.vi_cap_height = 1080;
    g.vi_cap_interlaced = 0;
    g.vi_cap_framerate = 60;
    g.vi_crop_enable = 0;
    const uint32_t sizes[5][2] = {{1920, 1080}, {1280, 720}, {640, 360}, {1280, 720}, {640, 360}};
    for (int i = 0; i < 5; ++i) {
      g.streams[i].venc_width = sizes[i][0];
      g.streams[i].venc_height = sizes[i][1];
      // Rates run from 30 down to 26, so a rate written for the wrong stream would show.
      g.streams[i].venc_framerate = uint32_t(30 - i);
    }
  }
  void TearDown() override {
    group_cfg() = saved_;
    host_fixture::TearDown();
  }
  // Returns the produced text and keeps the log in log_, replacing the previous one. If no file
  // was written the text is empty and the comparison fails.
  std::string generate() {
    testing::internal::CaptureStdout();
    write_resource_config();
    log_ = testing::internal::GetCapturedStdout();
    std::ifstream in(root_ + "/config1.lua");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  group_config saved_;
  std::string log_;
};

// Rows start from the same settings and change only what they name. In the interlaced row 1080 / 2
// = 540 becomes 536, a multiple of 8, for window and output, while the main buffer stays at 1080.
TEST_F(resource_test, live_layouts) {
  struct row {
    const char* name;
    void (*arrange)(group_config&);
    const char* expect;
  } rows[] = {
      {"full input, stream 0 largest", [](group_config&) {},
       "win=0,0,1920x1080@60\nvo=1920x1080\nmain=1920x1080\nb1=1280x720 b2=640x360 b3=1280x720 b4=640x360\n"
       "fps=30,29,28,27,26\ncanvas=main,third,fourth,second\nsrc=1,1,0\n"},
      {"stream 1 largest swaps with buffer 0",
       [](group_config& g) {
         // Stream 1 now needs the main buffer, so buffer 1 takes stream 0's 640x360 and the first
         // two canvases trade places. The rates stay in stream order.
         g.streams[0].venc_width = 640;
         g.streams[0].venc_height = 360;
         g.streams[1].venc_width = 1920;
         g.streams[1].venc_height = 1080;
       },
       "win=0,0,1920x1080@60\nvo=1920x1080\nmain=1920x1080\nb1=640x360 b2=640x360 b3=1280x720 b4=640x360\n"
       "fps=30,29,28,27,26\ncanvas=third,main,fourth,second\nsrc=1,1,0\n"},
      {"interlaced halves and rounds the height",
       [](group_config& g) { g.vi_cap_interlaced = 1; },
       "win=0,0,1920x536@60\nvo=1920x536\nmain=1920x1080\nb1=1280x720 b2=640x360 b3=1280x720 b4=640x360\n"
       "fps=30,29,28,27,26\ncanvas=main,third,fourth,second\nsrc=1,1,0\n"},
      {"tiny streams get the minimum buffers",
       [](group_config& g) {
         // Streams 1 and 3 tie at 1280x720 and stream 1 gets the main buffer. Stream 0 moves to
         // buffer 1, which has a minimum of 448x216, while buffer 4 stops at 384x216.
         g.streams[0].venc_width = 0;
         g.streams[0].venc_height = 0;
         g.streams[4].venc_width = 0;
         g.streams[4].venc_height = 0;
       },
       "win=0,0,1920x1080@60\nvo=1920x1080\nmain=1280x720\nb1=448x216 b2=640x360 b3=1280x720 b4=384x216\n"
       "fps=30,29,28,27,26\ncanvas=third,main,fourth,second\nsrc=1,1,0\n"},
      {"crop beyond the input width keeps the full width, limited to the crop",
       [](group_config& g) {
         // An x of 2000 lies outside the 1920 input, so the window starts at 0 and is then cut to
         // 1000. The y of 103 becomes 100, and the height of 100 is raised to 216.
         g.vi_crop_enable = 1;
         g.vi_crop_x = 2000;
         g.vi_crop_y = 103;
         g.vi_crop_width = 1000;
         g.vi_crop_height = 100;
       },
       "win=0,100,1000x216@60\nvo=1000x216\nmain=1920x1080\nb1=1280x720 b2=640x360 b3=1280x720 b4=640x360\n"
       "fps=30,29,28,27,26\ncanvas=main,third,fourth,second\nsrc=1,1,0\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Restored after the row, so changes do not add up from one row to the next.
    group_config keep = group_cfg();
    r.arrange(group_cfg());
    EXPECT_EQ(generate(), r.expect);
    group_cfg() = keep;
  }
  // Each generate() replaces the log, so this looks at the last row, where stream 0 holds the main
  // buffer.
  EXPECT_NE(log_.find("0(1920 x 1080) is main buffer, max = 1920 x 1080"), std::string::npos) << log_;
}

// The new text contains the placeholder itself, so a search that restarted inside it would never
// finish. All three places, including the two side by side, gain exactly one "!".
TEST_F(resource_test, placeholders_are_replaced_without_rescanning) {
  std::string text = "a %%x%% b %%x%%%%x%%";
  replace_placeholder(text, "%%x%%", std::string("%%x%%!"));
  EXPECT_EQ(text, "a %%x%%! b %%x%%!%%x%%!");
  text = "n=%%n%%";
  replace_placeholder(text, "%%n%%", -5);
  EXPECT_EQ(text, "n=-5");
  // A placeholder that does not occur leaves the text untouched.
  replace_placeholder(text, "%%absent%%", 1u);
  EXPECT_EQ(text, "n=-5");
}

}  // namespace
