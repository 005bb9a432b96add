// The video LED follows the input flag on the board's line for its variant;
// the emulated GPIO table shows what the lines were driven to.
#include "tests/device_panel/panel_fixture.h"

#include "outputs/record/record_panel.h"

#include <cstdio>
#include <unistd.h>

namespace {

class panel_leds : public panel_fixture {};

TEST_F(panel_leds, video_led_follows_changes_of_the_online_flag) {
  struct row {
    const char* name;
    const char* gpio64;  // nullptr: the value file is missing
    std::vector<bool> calls;
    std::vector<std::string> want;
    int line, want_level;  // the LED line's last driven level (-1: never)
    const char* mirror;    // /tmp/led_video_me afterwards
  };
  const std::vector<row> rows = {
      {"variant 1: the first 0 after start runs nothing", "0", {false}, {}, 48, -1, ""},
      {"variant 1: on, the same again, off",
       "0",
       {true, true, false},
       {"/usr/local/bin/amba_debug -g 48 -d 0x0", "/usr/local/bin/amba_debug -g 48 -d 0x1"},
       48,
       1,
       ""},
      {"unreadable variant line reads as 0: variant 1",
       nullptr,
       {true},
       {"/usr/local/bin/amba_debug -g 48 -d 0x0"},
       48,
       0,
       ""},
      {"variant 0 mirrors the LED in a file",
       "1",
       {true, false},
       {"/usr/local/bin/amba_debug -g 47 -d 0x0", "/usr/local/bin/amba_debug -g 47 -d 0x1"},
       47,
       1,
       "1\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset_panel_leds();
    emu::gpio_reset();
    ::unlink(real("/sys/class/gpio/gpio64/value").c_str());
    ::unlink(real("/tmp/led_video_me").c_str());
    if (r.gpio64) emu::set_gpio_input(64, std::atoi(r.gpio64));
    platform::clear_command_journal();
    for (bool online : r.calls) set_video_online(online);
    EXPECT_EQ(journal(), r.want);
    EXPECT_EQ(emu::gpio_output(r.line), r.want_level);
    EXPECT_EQ(file("/tmp/led_video_me"), r.mirror);
    EXPECT_EQ(get_video_online(), r.calls.back());
  }
}

// The board variant is read once: a later change of the line is not seen.
TEST_F(panel_leds, board_variant_is_read_once) {
  emu::set_gpio_input(64, 0);
  EXPECT_EQ(get_board_variant(), 1);
  emu::set_gpio_input(64, 1);
  EXPECT_EQ(read_gpio64(), 1);
  EXPECT_EQ(get_board_variant(), 1);
}

// The record button is the recorder's; a value file that cannot be read is
// "not pressed", so a board without the button never starts recording. The
// poll keeps the file open, so each row also checks that what it reads is the
// file as it is now: rewritten in place (as the line's level changes),
// removed, made anew under the name, or under another root.
TEST_F(panel_leds, record_button_reads_pressed_only_when_low) {
  enum how { in_place, removed, made_anew, renamed_over };
  struct row {
    how change;
    const char* value;  // what the file holds afterwards
    int pressed;
  };
  const std::string path = "/sys/class/gpio/gpio51/value";
  put_file(path, "1\n");
  const std::vector<row> rows = {
      {in_place, "0\n", 1},     {in_place, "1\n", 0}, {in_place, "0\n", 1},  {removed, nullptr, 0},
      {made_anew, "0\n", 1},    {made_anew, "", 0},    {in_place, "x", 0},     {in_place, "0\n", 1},
      {renamed_over, "1\n", 0}, {in_place, "0\n", 1}, {renamed_over, "0\n", 1}, {in_place, "1\n", 0},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    if (r.change == in_place) {
      put_file(path, r.value);  // truncated and written through the same file
    } else if (r.change == renamed_over) {
      put_file(path + ".new", r.value);
      ASSERT_EQ(::rename(real(path + ".new").c_str(), real(path).c_str()), 0);
    } else {
      ::unlink(real(path).c_str());
      if (r.value) put_file(path, r.value);
    }
    EXPECT_EQ(record_button_pressed(), r.pressed);
  }
  // Another root has its own line: the file of the first is not read on.
  put_file(path, "0\n");
  EXPECT_EQ(record_button_pressed(), 1);
  const std::string other = make_temp_dir("button");
  platform::make_parent_dirs(other + path);
  ASSERT_TRUE(write_whole_file(other + path, "1\n"));
  platform::set_box_root_for_tests(other);
  EXPECT_EQ(record_button_pressed(), 0);
  platform::set_box_root_for_tests(root_);
  EXPECT_EQ(record_button_pressed(), 1);
  remove_tree(other);
}

}  // namespace
