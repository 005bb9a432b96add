// encoderd in host mode recording on an emulated disk across an emulated
// reboot, driven through run/emu.sock: the box comes up with the disk in its
// port and unmounted, as the board does, and the disk mounts again.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Matches may overlap, because the search resumes one character after each hit: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& all, const std::string& text) {
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// Owns one temporary box root and the encoderd process running on it. The disk is driven through
// the control socket and the reboot through the web port, while recordings are read straight from
// the root's directory.
struct rebooting_box {
  std::string root;
  child_process proc;
  int web_port = 0;

  // The process is stopped before its root is removed, so it isn't still writing there. After a
  // failed test the root is kept for inspection.
  ~rebooting_box() {
    proc.stop();
    if (!::testing::Test::HasFailure() && !root.empty()) remove_box_root(root);
  }
  // True means only that the settings were written and the process launched. The caller still has
  // to poll the control socket before giving commands.
  bool start() {
    root = make_temp_dir("record-reboot");
    for (const char* d : {"/box", "/tmp/web", "/tmp/disk"}) fs::create_directories(root + d);
    web_port = free_tcp_port();
    std::string ini = "p_http_port:" + std::to_string(web_port) + "\nhttp_port:" + std::to_string(free_tcp_port()) +
                      "\nrtsp_port:" + std::to_string(free_tcp_port()) +
                      "\nhttps_enable:0\nhtml_username:admin\nhtml_password:pw\n"
                      "cycle_record:1\nfile_record_type:0\nfile_split_time:600\n";
    return write_whole_file(root + "/box/box.ini", ini) &&
           proc.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-w", "0"}, {"ENCODERD_ROOT=" + root},
                      root + ".out");
  }
  bool wait_for(const std::function<bool()>& cond, int seconds) const { return proc.wait_for(cond, seconds); }
  std::string control(const std::string& line) const { return emu_socket_request(root, line); }
  bool mounted() const { return control("disk status").find("mounted=usb") != std::string::npos; }
  // Recordings on the mounted disk and their sizes.
  std::vector<std::pair<std::string, uintmax_t>> recordings() const {
    // With an error code, a directory that can't be opened gives an empty list instead of an
    // exception, so this can be polled while the disk is away.
    std::vector<std::pair<std::string, uintmax_t>> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/tmp/disk", ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("20", 0) == 0) files.emplace_back(n, fs::file_size(e.path(), ec));
    }
    // Directory order is unspecified. Sorting by name gives recording_grows() the same last entry
    // to compare on both reads.
    std::sort(files.begin(), files.end());
    return files;
  }
  // Growth is a further file, or more bytes in the last one by name: two files ending at 500
  // bytes, then two ending at 900, count. Each call that finds a file blocks for two seconds.
  bool recording_grows() const {
    auto before = recordings();
    if (before.empty()) return false;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto after = recordings();
    return !after.empty() && (after.size() > before.size() || after.back().second > before.back().second);
  }
  std::string reboot() const {
    std::string out;
    run_and_capture({"curl", "-s", "-S", "--max-time", "20", "-u", "admin:pw",
                     "http://127.0.0.1:" + std::to_string(web_port) + "/reboot"},
                    out, 30);
    return out;
  }
};

TEST(record_reboot_e2e, a_disk_put_back_after_a_reboot_mounts_and_recording_goes_on) {
  rebooting_box box;
  ASSERT_TRUE(box.start()) << box.proc.output();
  ASSERT_TRUE(box.wait_for([&] { return box.control("disk status").rfind("ok ", 0) == 0; }, 120)) << box.proc.output();
  ASSERT_EQ(box.control("disk insert 4G"), "ok usb disk inserted");
  ASSERT_TRUE(box.wait_for([&] { return box.recording_grows(); }, 180)) << box.proc.output();
  auto before_reboot = box.recordings();

  ASSERT_EQ(box.reboot(), "succeed");
  // Waiting for this line first keeps the status poll below from being answered by the process as
  // it was before the reboot.
  ASSERT_TRUE(box.wait_for([&] { return occurrences(read_whole_file(box.root + "/run/emu.log"), "box comes back") == 1; },
                           60));
  // The new image answers on the control socket; the disk stayed in its port.
  ASSERT_TRUE(box.wait_for([&] { return box.control("disk status").rfind("ok usb=", 0) == 0; }, 120))
      << box.proc.output();
  EXPECT_TRUE(box.wait_for([&] { return box.mounted(); }, 120)) << box.control("disk status");

  // The unmount must be seen before the next insert, or mounted() could succeed on the old mount.
  ASSERT_EQ(box.control("disk remove"), "ok usb disk removed");
  ASSERT_TRUE(box.wait_for([&] { return box.control("disk status").find("mounted=none") != std::string::npos; }, 30))
      << box.control("disk status");
  ASSERT_EQ(box.control("disk insert 4G"), "ok usb disk inserted");
  EXPECT_TRUE(box.wait_for([&] { return box.mounted(); }, 60)) << box.control("disk status") << box.proc.output();
  EXPECT_EQ(occurrences(box.proc.output(), "the disk does not mount"), 0u);
  EXPECT_TRUE(box.wait_for([&] { return box.recording_grows(); }, 180)) << box.proc.output();
  // What was recorded before the reboot is still on the disk.
  auto after = box.recordings();
  // Only names are compared, since the last file may have grown between the snapshot and the
  // reboot.
  for (const auto& [name, size] : before_reboot)
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const auto& f) { return f.first == name; })) << name;
}

}  // namespace
