// The setters copy the settings and commit them while the recorder starts and
// stops a recording that the stream-0 output feeds: what the recorder writes
// as it goes is none of what a setter copies. Run under ThreadSanitizer (see
// scripts/test.sh), which reports a field both sides touch unsynchronised.
#include "core/config/box_config.h"
#include "outputs/cycle_steps.h"
#include "outputs/muxer_manager.h"
#include "outputs/muxer_slot.h"
#include "outputs/output_types.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_disk.h"
#include "outputs/record/recorder.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_disk.h"
#include "servers/web/setter_rules.h"
#include "tests/record/record_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// A container that takes every picture and writes it to the record file.
class passing_muxer : public i_muxer {
 public:
  int open(const muxer_params&) override { return 0; }
  int write_video(const uint8_t* data, size_t length, int, int64_t) override {
    record_write_ts(0, data, length);
    return 0;
  }
  int write_audio(const uint8_t*, size_t, int64_t) override { return 0; }
  int write_data(const uint8_t*, size_t) override { return 0; }
  int flush() override { return 0; }
};

std::unique_ptr<i_muxer> make_passing_muxer() { return std::make_unique<passing_muxer>(); }

// Ends a thread's loop and joins it, also when an assertion leaves early.
struct stop_and_join {
  std::atomic<bool>& running;
  std::thread& thread;
  ~stop_and_join() {
    running = false;
    if (thread.joinable()) thread.join();
  }
};

class settings_while_recording : public record_fixture {
 protected:
  void SetUp() override {
    record_fixture::SetUp();
    set_muxer_factory_for_tests(make_passing_muxer);
  }
  void TearDown() override {
    set_muxer_factory_for_tests(nullptr);
    record_fixture::TearDown();
  }
};

TEST_F(settings_while_recording, setters_commit_while_a_recording_starts_and_stops) {
  {
    box_config& box = box_cfg();
    box.file_record_type = 0;
    box.file_split_time = 1;
    box.no_record_no_sig = 0;
    box.cycle_record = 0;
  }
  emu::set_gpio_input(51, 1);  // the record button rests high
  emu::disk_insert(emu::disk_usb, uint64_t(4096) << 20);
  disk_init();

  // The setters' side: advanced settings no recorder reads, copied, changed
  // and committed again and again.
  std::atomic<bool> running{true};
  std::atomic<int> commits{0};
  std::thread setters([&] {
    for (int n = 0; running.load(); ++n) {
      http_params params{{"csc_luminance", std::to_string(n % 100)}};
      setter_run run(params);
      run.take_all(setter_route::adv, [](const setter_rule&) {}, [](const setter_rule&, bool) {});
      if (!run.refused && run.commit(false)) ++commits;
    }
  });
  stop_and_join joiner{running, setters};

  // The recorder's side: a recording started and stopped while the output
  // writes GOPs of ten pictures, ten a second.
  {
    muxer_slot slot;
    muxer_params p;
    p.enable = 1;
    p.index = 0;
    p.type = output_ts;
    p.video_codec = codec_id_h264;
    p.width = 320;
    p.height = 240;
    p.frame_rate = 10;
    slot.set_params(p);
    const std::string sets = "S|", key = "K|", delta = "p|";
    for (int gop = 0; gop < 60; ++gop) {
      int on = gop % 20 < 10 ? 1 : 0;
      request_recording(on);
      ASSERT_TRUE(wait_until([on] { return recording_flag() == uint32_t(on); }));
      const int64_t first = 90000 + gop * 10 * 9000;
      slot.write_video(reinterpret_cast<const uint8_t*>(sets.data()), sets.size(), frame_kind_parameter_sets, first);
      for (int i = 0; i < 10; ++i) {
        const std::string& unit = i == 0 ? key : delta;
        slot.write_video(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(),
                         i == 0 ? frame_kind_key : frame_kind_delta, first + i * 9000);
      }
    }
    request_recording(0);
    ASSERT_TRUE(wait_until([] { return recording_flag() == 0; }));
  }
  ASSERT_TRUE(wait_until([&] { return commits.load() > 0; }));
  running = false;
  setters.join();
  ASSERT_TRUE(wait_until([] { return disk_writer::instance().queue_empty(); }));
  disk_writer::shutdown_for_tests();
  EXPECT_FALSE(disk_names().empty()) << "the recording wrote files";
}

}  // namespace
