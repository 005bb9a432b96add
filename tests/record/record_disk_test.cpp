// Mounting the record disk, space checks and deletions against the emulated
// disks: what the disk holds afterwards and which commands ran.
#include "core/config/box_config.h"
#include "core/xml_writer.h"
#include "outputs/record/record_disk.h"
#include "outputs/record/record_requests.h"
#include "outputs/record/record_status.h"
#include "outputs/record/recorder.h"
#include "platform/command_runner.h"
#include "platform/disk.h"
#include "platform/host/emulator/emu_disk.h"
#include "tests/record/record_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <unistd.h>

namespace {

constexpr uint64_t MiB = 1 << 20;

class record_disk : public record_fixture {
 protected:
  bool journal_has(const std::string& command) const {
    auto j = journal();
    return std::find(j.begin(), j.end(), command) != j.end();
  }
};

TEST_F(record_disk, mount_picks_the_first_disk_of_the_table) {
  struct row {
    const char* what;
    bool usb, sd;
    uint32_t present, failed, mounted, is_usb;
  };
  const row rows[] = {
      {"USB stick and SD card", true, true, 1, 0, 1, 1},
      {"SD card alone", false, true, 1, 0, 1, 0},
      {"no disk", false, false, 0, 1, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    emu::disk_reset();
    record_state().disk_mount = 0;
    record_state().is_usb = 1;
    if (r.usb) emu::disk_insert(emu::disk_usb, 4096 * MiB);
    if (r.sd) emu::disk_insert(emu::disk_sd, 2048 * MiB);
    platform::clear_command_journal();
    mount_record_disk();
    EXPECT_EQ(record_state().disk_present, r.present);
    EXPECT_EQ(record_state().mount_failed, r.failed);
    EXPECT_EQ(record_state().disk_mount, r.mounted);
    EXPECT_EQ(record_state().is_usb, r.is_usb);
    EXPECT_EQ(platform::disk_is_mount_point("/tmp/disk/"), r.mounted == 1);
    if (r.mounted) {
      const char* device = r.usb ? "/dev/sda1" : "/dev/mmcblk0p1";
      EXPECT_TRUE(journal_has(std::string("mount -t vfat ") + device + " /tmp/disk/"));
      // A fresh mount is read-only until recording starts.
      EXPECT_TRUE(journal_has("mount -o remount,ro /tmp/disk/"));
      EXPECT_EQ(record_state().disk_full, 0u);
      EXPECT_EQ(disk_total_mb(), r.usb ? 4096u : 2048u);
      umount_record_disk();
      EXPECT_EQ(record_state().disk_mount, 0u);
    }
  }
}

TEST_F(record_disk, small_or_full_disks_are_not_recorded_on) {
  struct row {
    const char* what;
    uint64_t capacity, filled;
    uint32_t cycle, full;
  };
  const row rows[] = {
      {"smaller than 900 MiB", 899 * MiB, 0, 1, 1},
      {"300 MiB free", 2048 * MiB, 1748 * MiB, 0, 0},
      {"299 MiB free without cycle recording", 2048 * MiB, 1749 * MiB, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    emu::disk_reset();
    box_cfg().cycle_record = r.cycle;
    emu::disk_insert(emu::disk_usb, r.capacity);
    mount_record_disk();
    ASSERT_EQ(record_state().disk_mount, 1u);
    if (r.filled) {
      put_disk_file("20200101_000000.ts", r.filled, 1577836800);
      update_disk_space();
    }
    EXPECT_EQ(record_state().disk_full, r.full);
    umount_record_disk();
    ::unlink(real("/run/emu_disk/usb/20200101_000000.ts").c_str());
  }
}

// 250 MiB free with cycle recording: the oldest files go until more than
// 1 GiB was freed, on a disk that is mounted read-only at the time.
TEST_F(record_disk, cycle_deletion_frees_the_oldest_files_first) {
  box_cfg().cycle_record = 1;
  emu::disk_insert(emu::disk_usb, 3000 * MiB);
  mount_record_disk();
  ASSERT_EQ(record_state().disk_mount, 1u);
  put_disk_file("20200101_000000.ts", 600 * MiB, 1577836800);
  put_disk_file("20200102_000000.mp4", 500 * MiB, 1577923200);
  put_disk_file("20200103_000000.ts", 1000 * MiB, 1578009600);
  put_disk_file("notes.txt", 650 * MiB, 1500000000);  // oldest, but not a recording
  remount_disk_ro();
  update_disk_space();
  EXPECT_EQ(record_state().disk_full, 0u);
  EXPECT_EQ(disk_names(), (std::vector<std::string>{"20200103_000000.ts", "notes.txt"}));
}

// Deletions the disk refuses free nothing, so the disk counts as full.
TEST_F(record_disk, failed_deletions_free_nothing) {
  box_cfg().cycle_record = 1;
  emu::disk_insert(emu::disk_usb, 3000 * MiB);
  mount_record_disk();
  put_disk_file("20200101_000000.ts", 2800 * MiB, 1577836800);
  // The medium was pulled: the mount lingers but nothing can be deleted.
  emu::disk_remove(emu::disk_usb);
  uint64_t total = 0, available = 0;
  EXPECT_FALSE(platform::disk_space("/tmp/disk/", total, available));
  EXPECT_FALSE(cycle_delete_records(1 << 30));
  EXPECT_EQ(disk_names(), std::vector<std::string>{"20200101_000000.ts"});
}

TEST_F(record_disk, writes_past_the_capacity_fail_with_no_space) {
  emu::disk_insert(emu::disk_usb, 1024 * MiB);
  mount_record_disk();
  remount_disk_rw();
  put_disk_file("20200101_000000.ts", 1024 * MiB - 100, 1577836800);
  int fd = platform::disk_create_file("/tmp/disk/20261213_101010.ts");
  ASSERT_GE(fd, 0);
  std::string chunk(188, 'x');
  EXPECT_EQ(platform::disk_write(fd, chunk.data(), chunk.size()), 100);
  errno = 0;
  EXPECT_EQ(platform::disk_write(fd, chunk.data(), chunk.size()), -1);
  EXPECT_EQ(errno, ENOSPC);
  uint64_t total = 0, available = 1;
  ASSERT_TRUE(platform::disk_space("/tmp/disk/", total, available));
  EXPECT_EQ(total, 1024 * MiB);
  EXPECT_EQ(available, 0u);
  platform::disk_close_file(fd);
}

// A disk with a file open cannot be unmounted; the recorder's unmount closes
// its own file first (covered with the writer in the recorder tests).
TEST_F(record_disk, disk_with_an_open_file_stays_mounted) {
  emu::disk_insert(emu::disk_usb, 2048 * MiB);
  mount_record_disk();
  remount_disk_rw();
  int fd = platform::disk_create_file("/tmp/disk/20261213_101010.ts");
  ASSERT_GE(fd, 0);
  EXPECT_NE(platform::disk_umount("/tmp/disk/"), 0);
  EXPECT_EQ(record_state().disk_mount, 1u);
  platform::disk_close_file(fd);
  EXPECT_EQ(platform::disk_umount("/tmp/disk/"), 0);
}

TEST_F(record_disk, removal_of_the_other_kind_changes_nothing) {
  emu::disk_insert(emu::disk_usb, 2048 * MiB);
  emu::disk_insert(emu::disk_sd, 2048 * MiB);
  mount_record_disk();
  ASSERT_EQ(record_state().is_usb, 1u);
  emu::disk_remove(emu::disk_sd);
  push_disk_event(0, 0);
  handle_disk_events();
  EXPECT_EQ(record_state().disk_mount, 1u);
  EXPECT_EQ(record_state().is_usb, 1u);
  // The mounted kind goes while an SD card is in: recording moves to the card.
  emu::disk_insert(emu::disk_sd, 2048 * MiB);
  emu::disk_remove(emu::disk_usb);
  push_disk_event(0, 1);
  handle_disk_events();
  EXPECT_EQ(record_state().disk_mount, 1u);
  EXPECT_EQ(record_state().is_usb, 0u);
}

TEST_F(record_disk, web_deletions_touch_recordings_only) {
  emu::disk_insert(emu::disk_usb, 2048 * MiB);
  mount_record_disk();
  put_disk_file("20261213_101010.ts", 10, 1800000000);
  put_disk_file("20261213_101011_1.mp4", 10, 1800000001);
  put_disk_file("keep.ts", 10, 1800000002);
  struct row {
    std::string name;
    bool deleted;
  };
  const row rows[] = {
      {"../../box/box.ini", false},
      {"keep.ts", false},
      {"20261213_101010.ts; rm -rf /", false},
      {std::string(31, '1'), false},
      {"20261213_101010.ts", true},
  };
  for (const row& r : rows) EXPECT_EQ(delete_record_file(r.name), r.deleted) << r.name;
  EXPECT_EQ(disk_names(), (std::vector<std::string>{"20261213_101011_1.mp4", "keep.ts"}));
  delete_all_records();
  EXPECT_EQ(disk_names(), std::vector<std::string>{"keep.ts"});
  // Deleted in-process, never through a shell.
  for (const auto& c : journal()) EXPECT_EQ(c.find("rm "), std::string::npos) << c;
  // The disk was read-only before and is again.
  EXPECT_EQ(journal().back(), "mount -o remount,ro /tmp/disk/");
}

TEST_F(record_disk, record_list_names_each_file_with_its_url) {
  emu::disk_insert(emu::disk_usb, 2048 * MiB);
  mount_record_disk();
  put_disk_file("20261213_101011.mp4", 2048, 1800000060);
  put_disk_file("20261213_101010.ts", 1316, 1800000000);
  put_disk_file("other.bin", 1, 1700000000);
  box_cfg().ip = "192.0.2.7";
  box_cfg().dhcp_enable = 0;
  std::string xml = get_record_files_xml();
  auto file = [](const char* name, int size, const char* time) {
    return std::string("<file>\r\n<name>") + name + "</name>\r\n<size>" + std::to_string(size) + "</size>\r\n<time>" +
           time + "</time>\r\n<url>http://192.0.2.7:9588/disk/" + name + "</url>\r\n</file>\r\n";
  };
  std::time_t t0 = 1800000000, t1 = 1800000060;
  char a[32], b[32];
  std::strftime(a, sizeof a, "%Y-%m-%d %H:%M:%S", std::localtime(&t0));
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", std::localtime(&t1));
  EXPECT_EQ(xml, "<record_files>\r\n" + file("20261213_101010.ts", 1316, a) + file("20261213_101011.mp4", 2048, b) +
                     "</record_files>\r\n");
}

// Names another machine left on the disk may hold markup characters and
// blanks: the list stays well-formed XML, a parser gives each name back as it
// is, and each URL carries its name percent-encoded.
TEST_F(record_disk, record_list_escapes_names_from_the_disk) {
  emu::disk_insert(emu::disk_usb, 2048 * MiB);
  mount_record_disk();
  const std::vector<std::string> names = {"a&b<c>.ts", "it's \"x\".mp4", "20261213_101010.ts"};
  for (size_t i = 0; i < names.size(); ++i) put_disk_file(names[i], 10, 1800000000 + int64_t(i));
  box_cfg().ip = "192.0.2.7";
  box_cfg().dhcp_enable = 0;
  std::string xml_path = root_ + "/record_files.xml";
  std::ofstream(xml_path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" << get_record_files_xml();
  std::string out;
  ASSERT_EQ(run_and_capture({"python3", "-c",
                             "import sys, xml.etree.ElementTree as t\n"
                             "for f in t.parse(sys.argv[1]).getroot().iter('file'):\n"
                             "  print(f.findtext('name')); print(f.findtext('url'))",
                             xml_path},
                            out),
            0)
      << out;
  const std::vector<std::string> in_urls = {"a%26b%3Cc%3E.ts", "it%27s%20%22x%22.mp4", "20261213_101010.ts"};
  std::string want;
  for (size_t i = 0; i < names.size(); ++i) want += names[i] + "\nhttp://192.0.2.7:9588/disk/" + in_urls[i] + "\n";
  EXPECT_EQ(out, want);
}

}  // namespace
