// Which names the recorder gives, accepts for deletion and never reuses, and
// which kernel notifications become disk events.
#include "outputs/record/record_files.h"
#include "outputs/record/usb_monitor.h"
#include "tests/record/record_fixture.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(record_names, web_deletions_take_only_the_recorders_own_names) {
  struct row {
    const char* name;
    bool accepted;
  };
  const row rows[] = {
      {"20261213_151100.ts", true},
      {"20261213_151100.mp4", true},
      {"20261213_151100_1.mp4", true},
      {"20261213_151100_12.ts", true},
      {"20261213_151100.m4s", false},       // HLS cache pieces are not recordings
      {"20261213_151100_.ts", false},
      {"20261213_151100_1234.ts", false},
      {"2026121_151100.ts", false},
      {"20261213-151100.ts", false},
      {"20261213_151100.tsx", false},
      {"../20261213_151100.ts", false},
      {"x/20261213_151100.ts", false},
      {"20261213_151100.ts;reboot", false},
      {"20261213_151100.ts/..", false},
      {"", false},
  };
  for (const row& r : rows) EXPECT_EQ(is_recording_name(r.name), r.accepted) << r.name;
}

TEST(record_names, hot_plug_notifications_map_to_disk_events) {
  using namespace std::string_literals;
  struct row {
    std::string message;
    bool event;
    int action, type;
  };
  const std::string usb = "/devices/platform/e0001000.usb/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda";
  const std::string sd = "/devices/platform/e0004000.sdmmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0";
  const row rows[] = {
      {"add@" + usb + "\0ACTION=add\0SUBSYSTEM=block"s, true, 1, 1},
      {"remove@" + usb, true, 0, 1},
      {"add@" + sd, true, 1, 0},
      {"remove@/devices/platform/x/block/mmcblk1", true, 0, 0},
      {"add@" + usb + "/sda1", false, 0, 0},       // a partition: its disk already said so
      {"add@" + sd + "/mmcblk0p1", false, 0, 0},
      {"add@/devices/platform/x/block/sdb", false, 0, 0},  // a second USB disk
      {"change@" + usb, false, 0, 0},
      {"xadd@" + usb, false, 0, 0},                // the action must start the text
      {"\0add@"s + usb, false, 0, 0},
      {"add@/devices/virtual/block/sda", false, 0, 0},
      {"add@" + usb.substr(0, usb.size() - 3) + "\0/block/sda"s, false, 0, 0},  // only the header counts
  };
  for (const row& r : rows) {
    int action = -1, type = -1;
    bool got = classify_uevent(r.message, action, type);
    EXPECT_EQ(got, r.event) << r.message;
    if (got && r.event) {
      EXPECT_EQ(action, r.action) << r.message;
      EXPECT_EQ(type, r.type) << r.message;
    }
  }
}

// Files made in the same second keep their own names; a name already on the
// disk (left by a clock that went back) is never replaced.
class record_file_creation : public record_fixture {};

TEST_F(record_file_creation, files_started_in_the_same_second_get_distinct_names) {
  std::time_t t = 1800000000;
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    std::string path;
    int fd = create_record_file(t, i == 2, path);
    ASSERT_GE(fd, 0) << path;
    std::string text = "file " + std::to_string(i);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    paths.push_back(path);
  }
  std::tm tm{};
  localtime_r(&t, &tm);
  char stem[32];
  std::strftime(stem, sizeof stem, "%Y%m%d_%H%M%S", &tm);
  EXPECT_EQ(paths[0], std::string("/tmp/disk/") + stem + ".ts");
  EXPECT_EQ(paths[1], std::string("/tmp/disk/") + stem + "_1.ts");
  EXPECT_EQ(paths[2], std::string("/tmp/disk/") + stem + ".mp4");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read_disk_file(paths[i].substr(10)), "file " + std::to_string(i));
    EXPECT_TRUE(is_recording_name(paths[i].substr(10)));
  }
}

}  // namespace
