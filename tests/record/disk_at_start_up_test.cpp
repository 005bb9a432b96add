// A record disk put in while the box starts: whenever it goes in, the box
// mounts it. The kernel tells of a new disk only the listeners it has at that
// moment, so a disk that goes in after the ports were looked at and before
// the hot-plug monitor listens would never be mounted.
#include "core/config/box_config.h"
#include "outputs/cycle_steps.h"
#include "outputs/record/record_status.h"
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_disk.h"
#include "tests/record/record_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;

enum class moment {
  before_start_up,
  // Start-up makes the root read-only first ("sync", then the remount).
  as_the_root_turns_read_only,
  right_after_start_up,
};

struct insert_case {
  const char* what;
  moment when;
  int kind;
  const char* mounted;  // as the emulated board's "disk status" shows it
  uint32_t is_usb;
};

class disk_at_start_up : public record_fixture, public ::testing::WithParamInterface<insert_case> {
 protected:
  void TearDown() override {
    stop_usb_monitor();
    record_fixture::TearDown();
  }
};

TEST_P(disk_at_start_up, a_disk_put_in_at_any_moment_is_mounted) {
  const insert_case& c = GetParam();
  auto insert = [&] { emu::disk_insert(c.kind, 4 * GiB); };
  if (c.when == moment::before_start_up) insert();
  if (c.when == moment::as_the_root_turns_read_only) {
    box_cfg().read_only_file_system = 1;
    platform::add_command_rule("sync", [&, done = false](const std::string&, std::string&) mutable {
      if (!done) insert();
      done = true;
      return 0;
    });
  }
  start_record_disk();
  platform::remove_command_rule("sync");
  if (c.when == moment::right_after_start_up) insert();

  std::string status;
  EXPECT_TRUE(wait_until([&] {
    status = emu::disk_status();
    return status.find(c.mounted) != std::string::npos;
  })) << status;
  EXPECT_TRUE(wait_until([&] { return record_state().disk_mount == 1; }));
  EXPECT_EQ(record_state().is_usb, c.is_usb);
}

INSTANTIATE_TEST_SUITE_P(
    moments, disk_at_start_up,
    ::testing::Values(insert_case{"usb_before_start_up", moment::before_start_up, emu::disk_usb, "mounted=usb", 1},
                      insert_case{"usb_as_the_root_turns_read_only", moment::as_the_root_turns_read_only,
                                  emu::disk_usb, "mounted=usb", 1},
                      insert_case{"usb_right_after_start_up", moment::right_after_start_up, emu::disk_usb,
                                  "mounted=usb", 1},
                      insert_case{"sd_right_after_start_up", moment::right_after_start_up, emu::disk_sd,
                                  "mounted=sd", 0}),
    [](const ::testing::TestParamInfo<insert_case>& info) { return std::string(info.param.what); });

}  // namespace
