// The recorder's writer sleeps while idle and is woken by what it has to do:
// a request, the record button, a setting, queued data, a disk event, a stop.
#include "core/config/box_config.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_disk.h"
#include "outputs/record/record_requests.h"
#include "outputs/cycle_steps.h"
#include "outputs/record/record_status.h"
#include "outputs/record/recorder.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_disk.h"
#include "servers/web/web_manager.h"
#include "tests/record/record_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

constexpr uint64_t MiB = 1 << 20;

// Voluntary and involuntary context switches of this process's thread named
// name, summed; -1 when there is no such thread.
long switches_of(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  long total = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream status(base + "/status");
    std::string line;
    total = 0;
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  }
  closedir(dir);
  return total;
}

class writer_wake : public record_fixture {
 protected:
  void start(uint32_t cycle) {
    box_config& box = box_cfg();
    box.file_record_type = 0;
    box.cycle_record = cycle;
    box.no_record_no_sig = 0;
    emu::set_gpio_input(51, 1);  // the record button rests high
    emu::disk_insert(emu::disk_usb, 2048 * MiB);
    disk_init();
    disk_writer::instance();
  }
};

// Over a second of nothing to write and nothing wanted the writer does not
// wake at all; what gives it work still reaches it at once: a request over
// the web API, the record button, cycle recording switched on by a setter.
TEST_F(writer_wake, an_idle_writer_sleeps_until_something_gives_it_work) {
  start(0);
  ASSERT_TRUE(wait_until([] { return switches_of("disk.writer") >= 0; }));
  auto wakes_in_a_second = [] {
    long before = switches_of("disk.writer");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return switches_of("disk.writer") - before;
  };
  auto press = [] {
    emu::set_gpio_input(51, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    emu::set_gpio_input(51, 1);
  };
  auto set_cycle_record = [](int on) {
    web_manager web;
    http_reply reply;
    web.set_adv("/set_adv", http_params{{"cycle_record", std::to_string(on)}}, reply, "", "", 0, 0, "");
    EXPECT_EQ(reply.body, "succeed");
  };
  const struct {
    const char* name;
    std::function<void()> begin, end;
  } ways[] = {
      {"a web request", [] { request_recording(1); }, [] { request_recording(0); }},
      {"the record button", press, press},
      {"cycle recording", [&] { set_cycle_record(1); },
       [&] {
         set_cycle_record(0);
         request_recording(0);
       }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last turns of what came before
    EXPECT_LE(wakes_in_a_second(), 1) << "the idle writer polls";
    w.begin();
    EXPECT_TRUE(wait_until([] { return recording_flag() == 1; }));
    w.end();
    EXPECT_TRUE(wait_until([] { return recording_flag() == 0; }));
  }
  EXPECT_EQ(record_state().record, 0u);
}

// A sleeping writer still takes every chunk in order, ends the file at a
// cut, and hears of a pulled disk: the recording stops and nothing more is
// written.
TEST_F(writer_wake, sleeping_writer_writes_and_hears_disk_events) {
  start(1);
  ASSERT_TRUE(wait_until([] { return recording_flag() == 1; }));
  {
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    record_state().record_file_start_pts = 90000;
  }
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string chunk = "chunk" + std::to_string(i) + "|";
    expected += chunk;
    record_write_ts(0, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the writer falls asleep
  }
  ASSERT_TRUE(wait_until([] { return disk_writer::instance().queue_empty(); }));
  auto names = disk_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(wait_until([&] { return read_disk_file(names[0]) == expected; })) << read_disk_file(names[0]);

  emu::disk_remove(emu::disk_usb);
  push_disk_event(0, 1);
  EXPECT_TRUE(wait_until([] { return recording_flag() == 0; })) << "the pulled disk was not heard";
}

}  // namespace
