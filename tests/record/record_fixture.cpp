/*
 * Gives each test a fresh recorder: the shared state is reset before the test body runs, and the
 * writer is shut down after it. The file helpers work directly on the real directory behind
 * /tmp/disk, found through real(), without going through the recorder.
 */
#include "outputs/record/record_status.h"
#include "tests/record/record_fixture.h"

#include "core/config/box_config.h"
#include "core/config/config_io.h"
#include "core/file_util.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_disk.h"
#include "outputs/record/record_panel.h"
#include "outputs/record/record_requests.h"
#include "platform/host/emulator/emu_disk.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

void record_fixture::SetUp() {
  // The base is set up first and torn down last, so the steps between run inside its host root.
  host_fixture::SetUp();
  emu::disk_reset();
  emu::install_disk();
  config_set_defaults();
  record_status& state = record_state();
  state.record = state.recording = state.record_pause = 0;
  state.record_file_start_pts = 0;
  state.disk_present = state.mount_failed = state.disk_full = state.disk_mount = state.queue_overflow = 0;
  state.is_usb = 1;
  reset_record_requests();
  reset_record_disk();
  forget_record_fmp4_header();
  reset_record_led();
  std::filesystem::create_directories(real("/tmp/disk"));
  std::filesystem::create_directories(real("/tmp/fmp4"));
}

void record_fixture::TearDown() {
  disk_writer::shutdown_for_tests();
  emu::disk_reset();
  host_fixture::TearDown();
}

void record_fixture::put_disk_file(const std::string& name, uint64_t size, int64_t mtime) {
  std::string path = real("/tmp/disk/" + name);
  { std::ofstream(path, std::ios::trunc); }
  // Extending the empty file sets its size without writing data. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0);
  timeval tv[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  emu::disk_recount();
}

std::vector<std::string> record_fixture::disk_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a missing directory gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(real("/tmp/disk"), ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string record_fixture::read_disk_file(const std::string& name) const {
  std::ifstream in(real("/tmp/disk/" + name), std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened reads as an empty string, just like an empty one.
  s << in.rdbuf();
  return s.str();
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check catches a condition met during the final sleep, and still tests once when
  // timeout is zero.
  return cond();
}
