// The WHIP publisher program: started from the root's stand-in with an
// argument vector, found and stopped by its own process id only.
#include "tests/vendor_publish/vendor_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "outputs/publish/whip_process.h"
#include "platform/background_program.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

std::string standin_binary() { return fs::path(ENCODERD_BINARY).parent_path() / "whip_standin"; }

class whip_process : public vendor_fixture {
 protected:
  void SetUp() override {
    vendor_fixture::SetUp();
    fs::create_directories(real("/tmp"));
    fs::copy_file(standin_binary(), real("/tmp/whip"), fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    for (int s = 0; s < 9; ++s) stop_whip(s);
    vendor_fixture::TearDown();
  }
  // What the stand-in with this pid wrote about itself.
  std::vector<std::string> record(pid_t pid) const {
    std::ifstream in(real("/run/whip/" + std::to_string(pid)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool record_has(pid_t pid, const std::string& line) const {
    auto lines = record(pid);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(whip_process, program_gets_the_stream_and_path_as_separate_arguments_and_ends_on_stop) {
  // A path with shell syntax stays one argument: no shell ever sees it.
  const std::string path = "/live/3;touch hacked &";
  start_whip(3, path);
  pid_t pid = find_whip_pid(3);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until([&] { return record_has(pid, "started ppid " + std::to_string(::getpid())); }));
  std::vector<std::string> want = {"arg /tmp/whip", "arg -i", "arg 3", "arg -p", "arg " + path};
  auto lines = record(pid);
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(want.size())), want);
  EXPECT_FALSE(fs::exists(real("/tmp/hacked")));
  EXPECT_EQ(find_whip_pid(4), -1) << "another stream has no instance";

  stop_whip(3);
  EXPECT_TRUE(record_has(pid, "ended by SIGUSR1"));
  // A slow exit outlasts the stop's short wait; the instance is reaped once it is gone.
  EXPECT_TRUE(wait_until([] { return find_whip_pid(3) == -1; }));
  EXPECT_EQ(::kill(pid, 0), -1) << "the instance was not reaped";
}

// Only the process the firmware started is signalled: another program of the
// same name, started by someone else, keeps running.
TEST_F(whip_process, stop_ends_only_the_instance_it_started) {
  child_process other;
  ASSERT_TRUE(other.start({real("/tmp/whip"), "-i", "5", "-p", "/other"}, {"ENCODERD_ROOT=" + root_},
                          root_ + "/other.out"));
  start_whip(5, "/live/5");
  start_whip(6, "/live/6");
  pid_t mine = find_whip_pid(5);
  pid_t six = find_whip_pid(6);
  ASSERT_GT(mine, 0);
  ASSERT_TRUE(wait_until([&] { return record_has(mine, "arg /live/5") && record_has(other.pid, "arg /other"); }));
  stop_whip(5);
  EXPECT_TRUE(record_has(mine, "ended by SIGUSR1"));
  EXPECT_TRUE(other.running()) << "a program the firmware did not start was stopped";
  EXPECT_FALSE(record_has(other.pid, "ended by SIGUSR1"));
  EXPECT_EQ(find_whip_pid(6), six) << "stopping stream 5 touched stream 6";
  // Stopping a stream whose program never started sends nothing.
  stop_whip(7);
  EXPECT_EQ(find_whip_pid(6), six);
}

TEST_F(whip_process, host_mode_runs_only_programs_under_the_root) {
  struct row {
    std::vector<std::string> argv;
  } rows[] = {
      {{"/bin/sleep", "30"}},             // a program of the machine
      {{"/tmp/../bin/sleep", "30"}},      // out of the root by a parent step
      {{"sleep", "30"}},                  // found through PATH
      {{"/tmp/no-such-program", "-i", "0"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.argv[0]);
    EXPECT_EQ(platform::start_background_program(r.argv), -1);
  }
  fs::remove(real("/tmp/whip"));
  start_whip(0, "/live/0");
  EXPECT_EQ(find_whip_pid(0), -1) << "a program that could not start is not listed";
}

}  // namespace
