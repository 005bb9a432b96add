// The recorder's thread against the emulated disk, with the test in the place
// of the stream-0 output: it cuts files and hands over container bytes.
#include "core/config/box_config.h"
#include "outputs/muxer_slot.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_disk.h"
#include "outputs/record/record_requests.h"
#include "outputs/record/record_status.h"
#include "outputs/record/recorder.h"
#include "outputs/cycle_steps.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_disk.h"
#include "tests/record/record_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t MiB = 1 << 20;

class recorder : public record_fixture {
 protected:
  void start(uint32_t record_type, uint64_t capacity, uint32_t cycle) {
    box_config& box = box_cfg();
    box.file_record_type = record_type;
    box.cycle_record = cycle;
    box.no_record_no_sig = 0;
    emu::set_gpio_input(51, 1);  // the record button rests high
    emu::disk_insert(emu::disk_usb, capacity);
    disk_init();
  }
  // What the output does at a key frame that is due to begin a file.
  void cut(int64_t pts) {
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    record_state().record_file_start_pts = pts;
    stop_recording();
  }
  void feed_ts(const std::string& bytes) {
    record_write_ts(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  void feed_mp4(const std::string& bytes, int kind) {
    record_write_mp4(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kind);
  }
  bool written() {
    return wait_until([] { return disk_writer::instance().queue_empty(); });
  }
  bool recording() {
    return wait_until([] { return recording_flag() == 1; });
  }
  // The box's own recordings: not the files a test puts on the disk (dated
  // 2020, or not a recording at all).
  std::vector<std::string> recordings() {
    std::vector<std::string> out;
    for (auto& n : disk_names()) {
      auto ends = [&](const std::string& e) {
        return n.size() > e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0;
      };
      bool recording = ends(".ts") || ends(".mp4");
      if (recording && n.rfind("2020", 0) != 0) out.push_back(n);
    }
    return out;
  }
};

// The disk fills under a recording: the write fails, the oldest recording is
// deleted to make room, and recording goes on in a new file from the next key
// frame, without replacing the file that was cut short.
TEST_F(recorder, full_disk_mid_file_recovers_into_a_new_file) {
  start(0, 2000 * MiB, 1);
  ASSERT_TRUE(recording());
  cut(90000);
  std::string first(1000, 'a'), lost(1000, 'b'), later(1000, 'c');
  feed_ts(first);
  ASSERT_TRUE(written());
  ASSERT_EQ(recordings().size(), 1u);
  std::string name1 = recordings()[0];
  ASSERT_EQ(read_disk_file(name1), first);

  // Someone else fills the disk to 10 bytes short of its capacity.
  put_disk_file("20200101_000000.ts", 2000 * MiB - first.size() - 10, 1577836800);
  feed_ts(lost);
  ASSERT_TRUE(wait_until([&] { return disk_names().size() == 1; })) << "the oldest file was not deleted";
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    return recording_flag() == 1 && record_state().record_file_start_pts == 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(recording());
  cut(180000);
  feed_ts(later);
  ASSERT_TRUE(wait_until([&] { return recordings().size() == 2; }));
  ASSERT_TRUE(written());
  auto names = recordings();
  EXPECT_EQ(names[0], name1);
  EXPECT_EQ(read_disk_file(name1), first + lost.substr(0, 10));
  EXPECT_TRUE(wait_until([&] { return read_disk_file(names[1]) == later; })) << read_disk_file(names[1]);
}

// Fragmented MP4: nothing is written before the init segment, and every file
// begins with it.
TEST_F(recorder, mp4_files_begin_with_the_init_segment) {
  start(9, 2048 * MiB, 1);
  ASSERT_TRUE(recording());
  cut(90000);
  feed_mp4("early-fragment|", 1);
  ASSERT_TRUE(written());
  EXPECT_TRUE(recordings().empty());
  feed_mp4("INIT|", 3);
  feed_mp4("key1|", 1);
  feed_mp4("p1|", 0);
  cut(90000 + 60 * 90000);
  feed_mp4("key2|", 1);
  ASSERT_TRUE(wait_until([&] { return recordings().size() == 2; }));
  ASSERT_TRUE(written());
  auto names = recordings();
  EXPECT_EQ(read_disk_file(names[0]), "INIT|key1|p1|");
  EXPECT_TRUE(wait_until([&] { return read_disk_file(names[1]) == "INIT|key2|"; }));
  for (auto& n : names) EXPECT_EQ(n.substr(n.size() - 4), ".mp4");
}

// A press counts on release; holding the button does nothing more. The LED
// shows whether a recording is being written.
TEST_F(recorder, record_button_toggles_recording_on_release) {
  start(0, 2048 * MiB, 0);
  auto hold = [](int value, int ms) {
    emu::set_gpio_input(51, value);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  hold(1, 300);
  EXPECT_EQ(recording_flag(), 0u);
  hold(0, 600);  // held down
  EXPECT_EQ(recording_flag(), 0u);
  hold(1, 0);
  ASSERT_TRUE(recording());
  EXPECT_TRUE(wait_until([] { return emu::gpio_output(50) == 0; }));  // lit
  hold(1, 300);
  EXPECT_EQ(record_state().record, 1u);
  hold(0, 300);
  hold(1, 0);
  EXPECT_TRUE(wait_until([] { return recording_flag() == 0; }));
  EXPECT_TRUE(wait_until([] { return emu::gpio_output(50) == 1; }));
  EXPECT_EQ(record_state().record, 0u);
}

// The disk is pulled mid-file: the file is closed, the disk unmounted, and a
// disk put back in gets a new file while the old one stays whole.
TEST_F(recorder, pulled_disk_stops_and_a_new_disk_resumes) {
  start(0, 2048 * MiB, 0);
  request_recording(1);
  ASSERT_TRUE(recording());
  cut(90000);
  feed_ts(std::string(500, 'a'));
  // On the disk, not only taken off the queue, before the disk goes.
  ASSERT_TRUE(wait_until([&] {
    auto names = recordings();
    return names.size() == 1 && read_disk_file(names[0]) == std::string(500, 'a');
  })) << emu::disk_status();
  emu::disk_remove(emu::disk_usb);
  push_disk_event(0, 1);
  ASSERT_TRUE(wait_until([] { return record_state().disk_mount == 0; })) << emu::disk_status();
  EXPECT_EQ(recording_flag(), 0u);
  EXPECT_EQ(record_state().record, 1u);  // the wish stays
  feed_ts(std::string(500, 'x'));  // nothing records while no disk is there
  emu::disk_insert(emu::disk_usb, 2048 * MiB);
  push_disk_event(1, 1);
  ASSERT_TRUE(recording());
  cut(900000);
  feed_ts(std::string(500, 'c'));
  ASSERT_TRUE(wait_until([&] { return recordings().size() == 2; })) << emu::disk_status();
  ASSERT_TRUE(written());
  auto names = recordings();
  EXPECT_EQ(read_disk_file(names[0]), std::string(500, 'a'));
  EXPECT_TRUE(wait_until([&] { return read_disk_file(names[1]) == std::string(500, 'c'); }));
}

// The disk is pulled while a chunk is on its way: that write fails before the
// kernel's notice of the removal arrives. The failed write is no full disk,
// so the wish to record stays and the next disk gets a new file.
TEST_F(recorder, a_write_failing_on_a_pulled_disk_keeps_the_wish_to_record) {
  start(0, 2048 * MiB, 0);
  request_recording(1);
  ASSERT_TRUE(recording());
  cut(90000);
  feed_ts(std::string(500, 'a'));
  ASSERT_TRUE(wait_until([&] {
    auto names = recordings();
    return names.size() == 1 && read_disk_file(names[0]) == std::string(500, 'a');
  }));
  emu::disk_remove(emu::disk_usb);
  feed_ts(std::string(500, 'b'));  // written to a disk that is gone
  ASSERT_TRUE(written());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer's turns after the error
  push_disk_event(0, 1);
  ASSERT_TRUE(wait_until([] { return record_state().disk_mount == 0; })) << emu::disk_status();
  EXPECT_EQ(record_state().record, 1u) << "the failed write on a pulled disk took the wish to record away";
  emu::disk_insert(emu::disk_usb, 2048 * MiB);
  push_disk_event(1, 1);
  ASSERT_TRUE(recording());
  cut(900000);
  feed_ts(std::string(500, 'c'));
  ASSERT_TRUE(wait_until([&] { return recordings().size() == 2; })) << emu::disk_status();
  EXPECT_TRUE(wait_until([&] { return read_disk_file(recordings()[1]) == std::string(500, 'c'); }));
}

// Journaled commands over a second of the recorder's turns (some twenty
// record steps).
std::vector<std::string> commands_over_a_second() {
  platform::clear_command_journal();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return platform::command_journal();
}

size_t lines_with(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Too small a disk, with cycle recording wanted: one attempt and one line
// saying why; another disk is tried at once.
TEST_F(recorder, a_small_disk_is_tried_once_until_another_disk_comes) {
  stdout_capture taken;
  start(0, 500 * MiB, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(commands_over_a_second(), std::vector<std::string>{});
  std::string out = taken.text();
  EXPECT_EQ(lines_with(out, "goto_recording"), 1u) << out;
  EXPECT_EQ(lines_with(out, "goto_recording 1 0 1 0: recording waits, the disk is too small"), 1u) << out;
  EXPECT_EQ(recording_flag(), 0u);

  emu::disk_remove(emu::disk_usb);
  push_disk_event(0, 1);
  emu::disk_insert(emu::disk_usb, 2048 * MiB);
  push_disk_event(1, 1);
  EXPECT_TRUE(recording());
}

// A stick full of files that are not recordings: the cycle deletion finds
// nothing to delete and the start is refused once. Room made on the stick is
// found by the space check.
TEST_F(recorder, a_full_stick_is_tried_once_until_room_is_made) {
  std::string others = real("/run/emu_disk/usb/other.bin");
  std::filesystem::create_directories(real("/run/emu_disk/usb"));
  { std::ofstream(others, std::ios::trunc); }
  ASSERT_EQ(::truncate(others.c_str(), off_t(1800 * MiB)), 0);
  stdout_capture taken;
  start(0, 2000 * MiB, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(commands_over_a_second(), std::vector<std::string>{});
  std::string out = taken.text();
  EXPECT_EQ(lines_with(out, "recording waits, the disk is full"), 1u) << out;
  EXPECT_EQ(recording_flag(), 0u);

  ASSERT_EQ(::unlink(real("/tmp/disk/other.bin").c_str()), 0);
  emu::disk_recount();
  // The space check comes every 3000 turns of the recorder: slow on a busy machine.
  EXPECT_TRUE(wait_until([] { return recording_flag() == 1; }, std::chrono::seconds(90)));
}

// Cycle recording with little room: the old recording goes, the file being
// written stays whole, and recording goes on in a new file.
TEST_F(recorder, cycle_deletion_spares_the_file_being_written) {
  start(0, 2000 * MiB, 1);
  ASSERT_TRUE(recording());
  cut(90000);
  std::string first(1000, 'a'), later(1000, 'c');
  feed_ts(first);
  ASSERT_TRUE(written());
  ASSERT_EQ(recordings().size(), 1u);
  std::string name1 = recordings()[0];
  // 250 MiB free; deleting the old recording frees less than the 1 GiB the
  // deletion aims at.
  put_disk_file("20200101_000000.ts", 100 * MiB, 1577836800);
  put_disk_file("other.bin", 1650 * MiB - first.size(), 1577836800);
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(real("/tmp/disk/20200101_000000.ts")); },
                         std::chrono::seconds(90)));  // at the next space check
  EXPECT_EQ(read_disk_file(name1), first) << "the recording in progress was deleted";
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    return recording_flag() == 1 && record_state().record_file_start_pts == 0;
  }));
  cut(180000);
  feed_ts(later);
  ASSERT_TRUE(wait_until([&] { return recordings().size() == 2; }));
  EXPECT_EQ(recordings()[0], name1);
  EXPECT_EQ(read_disk_file(name1), first);
  EXPECT_TRUE(wait_until([&] { return read_disk_file(recordings()[1]) == later; }));
}

}  // namespace
