// The stream-0 output cuts record files on its thread while the recorder's
// thread stops and starts the recording: every file that reaches the disk
// begins with a key picture and holds its pictures without a hole.
#include "core/config/box_config.h"
#include "capture/no_signal.h"
#include "outputs/cycle_steps.h"
#include "outputs/muxer_manager.h"
#include "outputs/muxer_slot.h"
#include "outputs/output_types.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_disk.h"
#include "outputs/record/record_status.h"
#include "outputs/record/recorder.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_disk.h"
#include "tests/record/record_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace {

constexpr int frames_per_gop = 10;
constexpr int64_t frame_ticks = 9000;  // 10 pictures a second

// A container that hands its bytes on later, as a buffered container does:
// the bytes of a picture leave at the next write, the rest at a flush. Each
// picture becomes "K<n>|" (key) or "p<n>|", n counting every picture.
class buffering_muxer : public i_muxer {
 public:
  int open(const muxer_params&) override { return 0; }
  int write_video(const uint8_t* data, size_t length, int kind, int64_t) override {
    hand_on();
    pending_.assign(reinterpret_cast<const char*>(data), length);
    (void)kind;
    return 0;
  }
  int write_audio(const uint8_t*, size_t, int64_t) override { return 0; }
  int write_data(const uint8_t*, size_t) override { return 0; }
  int flush() override {
    hand_on();
    return 0;
  }
  ~buffering_muxer() override { hand_on(); }

 private:
  void hand_on() {
    if (pending_.empty()) return;
    record_write_ts(0, reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size());
    pending_.clear();
  }
  std::string pending_;
};

std::unique_ptr<i_muxer> make_buffering_muxer() { return std::make_unique<buffering_muxer>(); }

// The same container, failing one picture write of the whole test: the
// output drops it and opens a new one at the next key picture.
std::atomic<int> writes_before_failure{-1};
class failing_muxer : public buffering_muxer {
 public:
  int write_video(const uint8_t* data, size_t length, int kind, int64_t pts) override {
    if (writes_before_failure.fetch_sub(1) == 0) return -1;
    return buffering_muxer::write_video(data, length, kind, pts);
  }
};

std::unique_ptr<i_muxer> make_failing_muxer() { return std::make_unique<failing_muxer>(); }

muxer_params stream0_ts() {
  muxer_params p;
  p.enable = 1;
  p.index = 0;
  p.type = output_ts;
  p.video_codec = codec_id_h264;
  p.width = 320;
  p.height = 240;
  p.frame_rate = 10;
  p.sample_rate = 48000;
  p.channels = 2;
  return p;
}

struct picture {
  bool key;
  int number;
};

// The pictures of a file; false when the bytes are not whole pictures.
bool parse_pictures(const std::string& bytes, std::vector<picture>& out) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('|', at);
    if (end == std::string::npos) return false;
    char kind = bytes[at];
    int number = 0;
    if ((kind != 'K' && kind != 'p') || std::sscanf(bytes.c_str() + at + 1, "%d", &number) != 1) return false;
    out.push_back({kind == 'K', number});
    at = end + 1;
  }
  return true;
}

// GOPs of frames_per_gop pictures from first_pts on, each key picture after
// its parameter-set block; number counts every picture written. pace > 0
// waits that long after each picture.
void write_gops(muxer_slot& slot, int64_t first_pts, int gops, int& number,
                std::chrono::microseconds pace = std::chrono::microseconds(0)) {
  static const std::string block = "S|";
  for (int gop = 0; gop < gops; ++gop) {
    int64_t pts = first_pts + int64_t(gop) * frames_per_gop * frame_ticks;
    slot.write_video(reinterpret_cast<const uint8_t*>(block.data()), block.size(), frame_kind_parameter_sets, pts);
    for (int i = 0; i < frames_per_gop; ++i, ++number) {
      char unit[16];
      int n = std::snprintf(unit, sizeof unit, "%c%d|", i == 0 ? 'K' : 'p', number);
      slot.write_video(reinterpret_cast<const uint8_t*>(unit), size_t(n),
                       i == 0 ? frame_kind_key : frame_kind_delta, pts + i * frame_ticks);
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
  }
}

struct file_span {
  int first, count;
};

class cut_and_stop : public record_fixture {
 protected:
  void SetUp() override {
    record_fixture::SetUp();
    set_muxer_factory_for_tests(make_buffering_muxer);
  }
  void TearDown() override {
    set_muxer_factory_for_tests(nullptr);
    record_fixture::TearDown();
  }
  // A USB disk in, files cut every split_time seconds, the recording on.
  void start_recording(uint32_t split_time) {
    box_config& box = box_cfg();
    box.file_record_type = 0;
    box.file_split_time = split_time;
    box.no_record_no_sig = 0;
    box.cycle_record = 0;
    emu::set_gpio_input(51, 1);  // the record button rests high
    emu::disk_insert(emu::disk_usb, uint64_t(4096) << 20);
    disk_init();
    request_recording(1);
    ASSERT_TRUE(wait_until([] { return recording_flag() == 1; }));
  }
  // Each file holds count pictures in a row from first on, beginning with a
  // key picture.
  void expect_files(const std::vector<std::string>& names, const std::vector<file_span>& files) {
    for (size_t f = 0; f < names.size(); ++f) {
      SCOPED_TRACE(names[f]);
      std::vector<picture> pictures;
      std::string bytes = read_disk_file(names[f]);
      ASSERT_TRUE(parse_pictures(bytes, pictures)) << bytes;
      ASSERT_EQ(pictures.size(), size_t(files[f].count)) << bytes;
      EXPECT_TRUE(pictures.front().key);
      for (size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(pictures[i].number, files[f].first + int(i)) << bytes;
    }
  }
};

TEST_F(cut_and_stop, files_cut_while_the_recording_stops_and_starts_all_begin_with_a_key_picture) {
  ASSERT_NO_FATAL_FAILURE(start_recording(1));  // a cut at every key picture but the first after a start

  // The recorder's side: stop and start again and again, each request
  // applied at one of its turns.
  std::atomic<bool> producing{true};
  std::atomic<int> toggles{0};
  std::thread requests([&] {
    for (int on = 0; producing.load(); on ^= 1) {
      request_recording(on);
      ++toggles;
      std::this_thread::sleep_for(std::chrono::milliseconds(7 + toggles.load() % 23));
    }
  });

  // The output's side: 400 GOPs of ten pictures.
  {
    muxer_slot slot;
    slot.set_params(stream0_ts());
    int number = 0;
    write_gops(slot, 90000, 400, number, std::chrono::microseconds(400));
    producing = false;
    requests.join();
    // The last file ends with the recording.
    request_recording(0);
    ASSERT_TRUE(wait_until([] { return recording_flag() == 0; }));
  }
  ASSERT_TRUE(wait_until([] { return disk_writer::instance().queue_empty(); }));
  disk_writer::shutdown_for_tests();  // closes the open file

  std::vector<std::string> names = disk_names();
  EXPECT_GT(toggles.load(), 20);
  ASSERT_GT(names.size(), 10u) << "the recording was cut and restarted";
  std::set<int> seen;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string bytes = read_disk_file(name);
    std::vector<picture> pictures;
    ASSERT_TRUE(parse_pictures(bytes, pictures)) << bytes;
    ASSERT_FALSE(pictures.empty()) << "an empty file";
    EXPECT_TRUE(pictures.front().key) << bytes.substr(0, 40);
    for (size_t i = 1; i < pictures.size(); ++i)
      EXPECT_EQ(pictures[i].number, pictures[i - 1].number + 1) << "a hole in the file at " << pictures[i].number;
    for (const auto& p : pictures) EXPECT_TRUE(seen.insert(p.number).second) << "picture " << p.number << " twice";
  }
}

// Each encoding cycle builds its containers afresh, its times from a new
// origin: what the new one writes never follows the old one's bytes in a
// file, also when the recording was paused across the new cycle (a pause
// keeps a file open, a new cycle does not).
TEST_F(cut_and_stop, a_new_encoding_cycle_begins_a_new_file) {
  ASSERT_NO_FATAL_FAILURE(start_recording(600));

  int number = 0;
  auto pause = [](uint32_t on) {
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    record_state().record_pause = on;
  };
  // One cycle of the stream-0 output: three GOPs from first_pts on, then the
  // cycle's end, paused first when asked.
  auto cycle = [&](int64_t first_pts, bool pause_at_end) {
    muxer_slot& slot = get_muxer_manager().slot(0, slot_ts);
    slot.set_params(stream0_ts());
    write_gops(slot, first_pts, 3, number);
    if (pause_at_end) pause(1);
    get_muxer_manager().stop_stream(0, 0);
  };
  cycle(900000, false);
  cycle(45000, true);    // a restarted encoder counts from a new origin
  cycle(45000, false);   // nothing recorded while paused
  pause(0);
  cycle(45000, false);
  ASSERT_TRUE(wait_until([] { return disk_writer::instance().queue_empty(); }));
  disk_writer::shutdown_for_tests();

  std::vector<std::string> names = disk_names();
  ASSERT_EQ(names.size(), 3u);
  // The pause drops the last picture the second cycle's container handed on
  // at its end.
  expect_files(names, {{0, 30}, {30, 29}, {90, 30}});
}

// A disk lost while nothing is written leaves the writer dropping until the
// next cut; a recording started again before the next cycle's container opens
// still begins its file at that container's first key picture.
TEST_F(cut_and_stop, a_recording_started_before_a_new_cycle_after_a_lost_disk_is_written) {
  ASSERT_NO_FATAL_FAILURE(start_recording(600));
  int number = 0;
  auto cycle = [&](int64_t first_pts, int gops) {
    muxer_slot& slot = get_muxer_manager().slot(0, slot_ts);
    slot.set_params(stream0_ts());
    write_gops(slot, first_pts, gops, number);
    get_muxer_manager().stop_stream(0, 0);
  };
  cycle(90000, 3);
  ASSERT_TRUE(wait_until([] { return disk_writer::instance().queue_empty(); }));
  stop_recording_for_disk_loss();
  request_recording(1);
  ASSERT_TRUE(wait_until([] { return recording_flag() == 1; }));
  cycle(45000, 2);
  ASSERT_TRUE(wait_until([] { return disk_writer::instance().queue_empty(); }));
  disk_writer::shutdown_for_tests();

  std::vector<std::string> names = disk_names();
  ASSERT_EQ(names.size(), 2u);
  expect_files(names, {{0, 30}, {30, 20}});
}

// A recording stopped between cuts ends with everything the output wrote
// before the stop: what the container still held goes into the file, so its
// last packet is whole.
TEST_F(cut_and_stop, a_stopped_recording_keeps_what_the_container_held) {
  ASSERT_NO_FATAL_FAILURE(start_recording(600));
  int number = 0;
  muxer_slot& slot = get_muxer_manager().slot(0, slot_ts);
  slot.set_params(stream0_ts());
  write_gops(slot, 90000, 2, number);
  request_recording(0);
  ASSERT_TRUE(wait_until([] { return recording_flag() == 0; }));
  ASSERT_TRUE(wait_until([] { return disk_writer::instance().queue_empty(); }));
  get_muxer_manager().stop_stream(0, 0);
  disk_writer::shutdown_for_tests();

  std::vector<std::string> names = disk_names();
  ASSERT_EQ(names.size(), 1u);
  expect_files(names, {{0, 20}});
}

// Signal lost with recordings leaving it out: the file ends with all the
// live cycle's output wrote, what its container held at the end included; the
// no-signal cycle records nothing; the signal's return begins a new file.
TEST_F(cut_and_stop, a_lost_signal_ends_the_file_whole_and_its_return_begins_a_new_one) {
  ASSERT_NO_FATAL_FAILURE(start_recording(600));
  box_cfg().no_record_no_sig = 1;
  no_signal_reset(0);
  int number = 0;
  auto cycle = [&](int64_t first_pts, int gops, int signal_lost_at_end) {
    muxer_slot& slot = get_muxer_manager().slot(0, slot_ts);
    slot.set_params(stream0_ts());
    write_gops(slot, first_pts, gops, number);
    if (signal_lost_at_end >= 0) no_signal_reset(signal_lost_at_end);  // the capture loop latches it, then ends
    get_muxer_manager().stop_stream(0, 0);
  };
  cycle(90000, 3, 1);
  cycle(45000, 2, -1);  // the no-signal picture
  no_signal_reset(0);
  cycle(45000, 1, -1);
  ASSERT_TRUE(wait_until([] { return disk_writer::instance().queue_empty(); }));
  disk_writer::shutdown_for_tests();
  box_cfg().no_record_no_sig = 0;

  std::vector<std::string> names = disk_names();
  ASSERT_EQ(names.size(), 2u);
  expect_files(names, {{0, 30}, {50, 10}});
}

// A failed write drops the container; the one opened at the next key
// picture begins a new file instead of continuing the old one.
TEST_F(cut_and_stop, a_container_reopened_after_a_failed_write_begins_a_new_file) {
  ASSERT_NO_FATAL_FAILURE(start_recording(600));
  set_muxer_factory_for_tests(make_failing_muxer);
  writes_before_failure = 25;  // picture 25, inside the third GOP

  {
    muxer_slot slot;
    slot.set_params(stream0_ts());
    int number = 0;
    write_gops(slot, 90000, 6, number);
    slot.close();  // the last picture leaves the container
    request_recording(0);
    ASSERT_TRUE(wait_until([] { return recording_flag() == 0; }));
  }
  ASSERT_TRUE(wait_until([] { return disk_writer::instance().queue_empty(); }));
  disk_writer::shutdown_for_tests();

  // The first file ends where the container failed; the pictures up to the
  // next key picture are lost with it.
  std::vector<std::string> names = disk_names();
  ASSERT_EQ(names.size(), 2u);
  expect_files(names, {{0, 25}, {30, 30}});
}

}  // namespace
