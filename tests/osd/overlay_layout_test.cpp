// OSD areas as the emulated encoder receives them: clipped to the picture and
// their memory, rebuilt on request, scrolling and the time refreshed in place.
#include "capture/osd/osd.h"
#include "capture/osd/osd_overlay.h"
#include "capture/osd/text_render.h"
#include "core/file_util.h"
#include "platform/clock.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/iav.h"
#include "tests/osd/osd_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct picture_size {
  int width, height;
};
const picture_size sizes[4] = {{1920, 1080}, {1280, 720}, {640, 360}, {352, 288}};

class osd_layout : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::install_board_files();
    ::mkdir((root_ + "/box").c_str(), 0755);
    emu::driver& d = emu::driver::instance();
    d.reset();
    d.configure_pipeline(emu::input_layout{});
    for (int s = 0; s < 4; ++s) {
      emu::stream_format f;
      f.width = sizes[s].width;
      f.height = sizes[s].height;
      std::string err;
      ASSERT_TRUE(d.configure_stream(s, f, err)) << err;
      group_cfg().streams[s].venc_width = uint32_t(f.width);
      group_cfg().streams[s].venc_height = uint32_t(f.height);
      for (int a = 0; a < 4; ++a) set_osd_area(s, a, osd_config{});
    }
    osd_overlay::instance().reset_for_tests();
  }
  void TearDown() override {
    for (int s = 0; s < 4; ++s)
      for (int a = 0; a < 4; ++a) set_osd_area(s, a, osd_config{});
    emu::driver::instance().reset();
    osd_overlay::instance().reset_for_tests();
    host_fixture::TearDown();
  }

  // What the encoder shows on a stream after apply and one rebuild.
  std::vector<emu::overlay_area> rebuild_and_show(int stream) {
    apply_overlay();
    osd_rebuild();
    return shown(stream);
  }
  static std::vector<emu::overlay_area> shown(int stream) {
    std::vector<emu::overlay_area> areas;
    emu::driver::instance().overlay_areas(stream, areas);
    return areas;
  }
  static uint64_t inserts() { return emu::driver::instance().counters().overlay_inserts; }
  // What the OSD thread shows once it shows `count` areas on the stream, or
  // after 4 s.
  static std::vector<emu::overlay_area> wait_shown(int stream, size_t count) {
    std::vector<emu::overlay_area> areas = shown(stream);
    for (int i = 0; i < 200 && areas.size() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      areas = shown(stream);
    }
    return areas;
  }
  // True once the OSD thread sent an insert after `before`, within 4 s.
  static bool wait_insert_after(uint64_t before) {
    for (int i = 0; i < 200 && inserts() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return inserts() > before;
  }
  static const uint8_t* memory() { return osd_overlay::instance().memory().base; }
  static uint64_t memory_size() { return osd_overlay::instance().memory().total; }

  // Every shown area lies inside the picture and its window inside memory.
  static void expect_inside(int stream, const std::vector<emu::overlay_area>& areas) {
    for (const auto& a : areas) {
      EXPECT_LE(a.x + a.width, sizes[stream].width);
      EXPECT_LE(a.y + a.height, sizes[stream].height);
      EXPECT_GE(a.pitch, a.width);
      EXPECT_LE(a.data_offset + uint64_t(a.pitch) * (a.height ? a.height - 1 : 0) + a.width, memory_size());
      EXPECT_LE(a.clut_offset + 1024, memory_size());
    }
  }
};

TEST_F(osd_layout, areas_at_the_edges_are_clipped_to_the_picture_or_left_out) {
  ASSERT_TRUE(write_whole_file(real("/box/logo325.osd"), osd_picture_bytes(325, 20, 20)));
  ASSERT_TRUE(write_whole_file(real("/box/logo3.osd"), osd_picture_bytes(3, 20, 20)));
  ASSERT_TRUE(write_whole_file(real("/box/logo8.osd"), osd_picture_bytes(8, 8, 8)));
  struct row {
    const char* name;
    osd_config area;
    bool shown;
    int x = -1, width = -1, height = -1, pitch = -1;
  };
  const std::string wide = "A line of text wider than what is left of the picture";
  const std::vector<row> rows = {
      {"odd x moves to the even pixel after it", osd_text_area(osd_type_text, 101, 10, 24, "x101"), true, 102},
      {"right edge: 120 of its pixels show", osd_text_area(osd_type_text, 1800, 10, 36, wide), true, 1800, 120},
      {"x at the right edge", osd_text_area(osd_type_text, 1920, 10, 24, "edge"), false},
      {"odd x just inside becomes the edge", osd_text_area(osd_type_text, 1919, 10, 24, "edge"), false},
      {"x far past the picture", osd_text_area(osd_type_text, 5000, 10, 24, "far"), false},
      {"x past 16 bits", osd_text_area(osd_type_text, 70000, 10, 24, "far"), false},
      {"bottom edge: only the rows above it", osd_text_area(osd_type_text, 10, 1070, 36, "low"), true, 10, -1, 10},
      {"y at the bottom edge", osd_text_area(osd_type_text, 10, 1080, 24, "gone"), false},
      {"text wider than an area can be", osd_text_area(osd_type_text, 0, 0, 300, std::string(300, 'W')), false},
      {"empty text", osd_text_area(osd_type_text, 10, 10, 24, ""), false},
      {"logo 325 wide: width 324, pitch 352", osd_logo_area(20, 20, "logo325.png"), true, 20, 324, 20, 352},
      {"logo narrower than 4 pixels", osd_logo_area(20, 20, "logo3.bmp"), false},
      {"logo at the right edge", osd_logo_area(1916, 20, "logo8.osd"), true, 1916, 4, 8, 32},
      {"logo outside /box/", osd_logo_area(20, 20, "../logo8.osd"), false},
      {"missing logo", osd_logo_area(20, 20, "none.png"), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    set_osd_area(0, 0, r.area);
    // A second area keeps the stream's insertion on whatever the first does.
    set_osd_area(0, 1, osd_text_area(osd_type_text, 10, 500, 24, "steady"));
    uint64_t before = inserts();
    auto areas = rebuild_and_show(0);
    // apply switches the four streams off, the rebuild sets all four again:
    // every request is accepted.
    EXPECT_EQ(inserts(), before + 8);
    ASSERT_EQ(areas.size(), r.shown ? 2u : 1u);
    expect_inside(0, areas);
    if (!r.shown) continue;
    const emu::overlay_area& a = areas[0];
    if (r.x >= 0) {
      EXPECT_EQ(a.x, r.x);
    }
    if (r.width >= 0) {
      EXPECT_EQ(a.width, r.width);
    }
    if (r.height >= 0) {
      EXPECT_EQ(a.height, r.height);
    }
    if (r.pitch >= 0) {
      EXPECT_EQ(a.pitch, r.pitch);
    }
    EXPECT_EQ(a.y, r.area.y);
    EXPECT_EQ(a.width % 4, 0);
  }
}

TEST_F(osd_layout, a_full_overlay_memory_skips_the_area_that_does_not_fit) {
  // 1900 x 1000 pictures take about 1.9 MB each.
  ASSERT_TRUE(write_whole_file(real("/box/big.osd"), osd_picture_bytes(1900, 1000, 1000)));
  const size_t each = 1024 + 1920 * 1000;
  const size_t fit = memory_size() / each;
  ASSERT_GE(fit, 1u);
  ASSERT_LT(fit, 4u) << "the overlay memory holds every area; the case needs a larger picture";
  for (int a = 0; a < 4; ++a) set_osd_area(0, a, osd_logo_area(0, 0, "big.osd"));
  auto areas = rebuild_and_show(0);
  EXPECT_EQ(areas.size(), fit);
  expect_inside(0, areas);
  // Another stream's areas still fit after a rebuild frees everything again.
  for (int a = 0; a < 4; ++a) set_osd_area(0, a, osd_config{});
  set_osd_area(1, 0, osd_logo_area(0, 0, "big.osd"));
  EXPECT_EQ(rebuild_and_show(0).size(), 0u);
  EXPECT_EQ(shown(1).size(), 1u);
}

TEST_F(osd_layout, settings_take_effect_at_the_rebuild_after_apply) {
  set_osd_area(2, 0, osd_text_area(osd_type_text, 10, 10, 20, "first"));
  set_osd_area(2, 3, osd_text_area(osd_type_text, 10, 300, 20, "fourth"));
  ASSERT_EQ(rebuild_and_show(2).size(), 2u);

  // Without apply nothing changes, however often the thread passes.
  set_osd_area(2, 0, osd_config{});
  osd_rebuild();
  osd_tick();
  EXPECT_EQ(shown(2).size(), 2u);

  // apply hides the stream at once; the rebuild shows what is left.
  apply_overlay();
  EXPECT_EQ(shown(2).size(), 0u);
  osd_rebuild();
  auto areas = shown(2);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].y, 300);

  // An emptied text goes too; the stream's insertion is then off.
  osd_config empty = osd_text_area(osd_type_text, 10, 300, 20, "");
  set_osd_area(2, 3, empty);
  EXPECT_EQ(rebuild_and_show(2).size(), 0u);

  // While the encoder is idle apply leaves the driver alone.
  set_osd_area(2, 3, osd_text_area(osd_type_text, 10, 300, 20, "back"));
  emu::driver::instance().reset();
  uint64_t before = inserts();
  apply_overlay();
  EXPECT_EQ(inserts(), before);
}

TEST_F(osd_layout, scrolling_text_moves_its_window_by_the_step_and_wraps_inside_its_bitmap) {
  struct row {
    const char* name;
    int stream;
    int step;
  };
  const std::vector<row> rows = {{"step 4 on 1920", 0, 4}, {"step 7 on 352", 3, 7}, {"step past the text", 2, 100000}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    set_osd_area(r.stream, 1, osd_text_area(osd_type_scroll_text, r.step, 40, 36, "Breaking news"));
    auto areas = rebuild_and_show(r.stream);
    ASSERT_EQ(areas.size(), 1u);
    const uint64_t start = areas[0].data_offset;
    const int full = areas[0].pitch;  // text bitmaps are 32-aligned: pitch is the whole width
    const int picture = sizes[r.stream].width;
    EXPECT_GE(full, 2 * picture) << "padded to twice the picture";
    uint64_t expected = 0;
    bool wrapped = false;
    for (int t = 0; t < 2 * full && !wrapped; ++t) {
      osd_tick();
      auto now = shown(r.stream);
      ASSERT_EQ(now.size(), 1u);
      expected += uint64_t(r.step);
      if (expected >= uint64_t(full - picture)) {
        expected = 0;
        wrapped = true;
      }
      EXPECT_EQ(now[0].x, 0);
      EXPECT_EQ(now[0].data_offset - start, expected) << "tick " << t;
      EXPECT_LE(now[0].data_offset - start + now[0].width, uint64_t(full));
      EXPECT_EQ(now[0].width, std::min<int>(full - int(expected), picture) / 4 * 4);
      expect_inside(r.stream, now);
    }
    EXPECT_TRUE(wrapped);
    set_osd_area(r.stream, 1, osd_config{});
  }
}

class stepped_clock_layout : public osd_layout {
 protected:
  void SetUp() override {
    osd_layout::SetUp();
    platform::set_clock(&clock_);
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    osd_layout::TearDown();
  }
  platform::manual_clock clock_{1765638000LL * 1000000};
};

TEST_F(stepped_clock_layout, the_time_is_redrawn_once_a_second_and_a_larger_one_gets_its_own_memory) {
  set_osd_area(1, 0, osd_text_area(osd_type_date_time, 20, 20, 24, ""));
  set_osd_area(1, 1, osd_text_area(osd_type_text, 20, 400, 24, "after the time"));
  auto areas = rebuild_and_show(1);
  ASSERT_EQ(areas.size(), 2u);
  const emu::overlay_area laid = areas[0], neighbour = areas[1];
  std::vector<uint8_t> neighbour_bytes(memory() + neighbour.data_offset,
                                       memory() + neighbour.data_offset + size_t(neighbour.pitch) * neighbour.height);
  auto bitmap = [&](const emu::overlay_area& a) {
    return std::vector<uint8_t>(memory() + a.data_offset, memory() + a.data_offset + size_t(a.pitch) * a.height);
  };

  // Same second: nothing is redrawn.
  std::vector<uint8_t> first = bitmap(laid);
  osd_tick();
  EXPECT_EQ(bitmap(shown(1)[0]), first);

  // The next second: redrawn in place, without the seven spaces' width.
  clock_.advance_ms(1000);
  osd_tick();
  emu::overlay_area now = shown(1)[0];
  EXPECT_EQ(now.data_offset, laid.data_offset);
  EXPECT_LT(now.width, laid.width);
  EXPECT_NE(bitmap(now), first);

  // A larger type set before the rebuild comes: the new bitmap gets memory of
  // its own and the neighbour's bytes stay as they were.
  set_osd_area(1, 0, osd_text_area(osd_type_date_time, 20, 20, 72, ""));
  clock_.advance_ms(1000);
  osd_tick();
  areas = shown(1);
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_GT(areas[0].height, laid.height);
  EXPECT_GE(areas[0].data_offset, neighbour.data_offset + size_t(neighbour.pitch) * neighbour.height);
  EXPECT_EQ(bitmap(areas[1]), neighbour_bytes);
  expect_inside(1, areas);
}

// Two time areas on one stream: each is redrawn at every new second, not
// only the first one the tick reaches.
TEST_F(stepped_clock_layout, every_time_area_of_a_stream_is_redrawn) {
  set_osd_area(2, 0, osd_text_area(osd_type_date_time, 20, 20, 24, ""));
  set_osd_area(2, 2, osd_text_area(osd_type_date_time, 20, 200, 32, ""));
  auto areas = rebuild_and_show(2);
  ASSERT_EQ(areas.size(), 2u);
  auto bitmap = [&](const emu::overlay_area& a) {
    return std::vector<uint8_t>(memory() + a.data_offset, memory() + a.data_offset + size_t(a.pitch) * a.height);
  };
  std::vector<uint8_t> before[2] = {bitmap(areas[0]), bitmap(areas[1])};
  for (int second = 1; second <= 2; ++second) {
    SCOPED_TRACE(second);
    clock_.advance_ms(1000);
    osd_tick();
    auto now = shown(2);
    ASSERT_EQ(now.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      // Redrawn without the seven spaces the rebuild laid it out with.
      EXPECT_LT(now[i].width, areas[i].width);
      std::vector<uint8_t> drawn = bitmap(now[i]);
      EXPECT_NE(drawn, before[i]) << "the area shows the new second";
      before[i] = drawn;
    }
  }
}

}  // namespace

namespace {

TEST_F(osd_layout, the_thread_draws_a_requested_rebuild_and_nothing_after_it_is_stopped) {
  set_osd_area(0, 2, osd_text_area(osd_type_scroll_text, 4, 100, 24, "moving"));
  apply_overlay();
  start_timer_osd();
  ASSERT_EQ(wait_shown(0, 1).size(), 1u);
  // Scrolling keeps the thread sending.
  EXPECT_TRUE(wait_insert_after(inserts()));
  stop_timer_osd();
  uint64_t stopped = inserts();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inserts(), stopped);
  // A new cycle's thread picks up again.
  start_timer_osd();
  bool again = wait_insert_after(stopped);
  stop_timer_osd();
  EXPECT_TRUE(again);
}

}  // namespace

namespace {

// Sleeps for real and counts the OSD thread's 40 ms pauses.
class pause_counting_clock : public platform::clock_source {
 public:
  int64_t monotonic_us() override { return now().first; }
  int64_t realtime_us() override { return now().second; }
  void sleep_us(int64_t us) override {
    if (us == 40000) ++pauses;
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  std::atomic<int> pauses{0};

 private:
  static std::pair<int64_t, int64_t> now() {
    using namespace std::chrono;
    return {duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count(),
            duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()};
  }
};

TEST_F(osd_layout, a_still_overlay_leaves_the_thread_waiting_until_a_rebuild_or_a_stop) {
  pause_counting_clock clock;
  platform::set_clock(&clock);
  struct restore {
    ~restore() {
      stop_timer_osd();
      platform::set_clock(nullptr);
    }
  } restore_on_exit;
  set_osd_area(0, 1, osd_text_area(osd_type_text, 4, 10, 24, "still"));
  apply_overlay();
  start_timer_osd();
  ASSERT_EQ(wait_shown(0, 1).size(), 1u);
  // Drawn once, the still text gives the thread nothing to do: no 40 ms turns.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int drawn = clock.pauses;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LE(clock.pauses - drawn, 1) << "the thread keeps polling a still overlay";

  // A rebuild request wakes it: the scrolling area shows and keeps moving.
  set_osd_area(0, 2, osd_text_area(osd_type_scroll_text, 4, 100, 24, "moving"));
  apply_overlay();
  EXPECT_EQ(wait_shown(0, 2).size(), 2u);
  EXPECT_TRUE(wait_insert_after(inserts()));

  // Still again, then stopped: the stop wakes the waiting thread, which ends
  // at once instead of running past the stop's wait.
  set_osd_area(0, 2, osd_config{});
  apply_overlay();
  EXPECT_EQ(wait_shown(0, 1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  stop_timer_osd();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace

namespace {

TEST_F(osd_layout, scrolling_text_padding_ends_when_the_text_cannot_grow) {
  // A 4K stream and a text cut at its length bound that renders narrower
  // than twice the picture: padding stops once the rendering no longer grows.
  emu::stream_format wide;
  wide.width = 3840;
  wide.height = 2160;
  std::string err;
  ASSERT_TRUE(emu::driver::instance().configure_stream(3, wide, err)) << err;
  group_cfg().streams[3].venc_width = 3840;
  group_cfg().streams[3].venc_height = 2160;
  set_osd_area(3, 0, osd_text_area(osd_type_scroll_text, 4, 10, 8, std::string(3000, 'i')));
  auto areas = rebuild_and_show(3);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_LT(areas[0].pitch, 3840) << "narrower than the picture itself";
  // Its window never leaves its bitmap, however often it moves.
  const uint64_t start = areas[0].data_offset;
  for (int t = 0; t < 2000; ++t) {
    osd_tick();
    auto now = shown(3);
    ASSERT_EQ(now.size(), 1u);
    ASSERT_LE(now[0].data_offset - start + now[0].width, now[0].pitch) << "tick " << t;
    ASSERT_LE(now[0].x + now[0].width, 3840);
  }

  // Without a font nothing renders: the rebuild ends and shows nothing.
  ASSERT_EQ(::unlink(osd_font_path().c_str()), 0);
  EXPECT_EQ(rebuild_and_show(3).size(), 0u);
}

}  // namespace
