// A program the box starts begins with no signal blocked and none ignored,
// though the box itself blocks its exit signals in every thread and ignores
// SIGPIPE: a daemon the box starts has to stop on SIGTERM.
#include "platform/background_program.h"
#include "tests/support/child_signal_report.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using child_signals::wait_until;

// Run again as "<program> --report-signals <file>", this program reports its
// signal state to the file and waits for a signal.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

const bool reporter = [] {
  auto args = own_arguments();
  if (args.size() < 3 || args[1] != "--report-signals") return false;
  child_signals::report_and_wait(args[2]);
}();

class started_program : public host_fixture {};

TEST_F(started_program, background_program_gets_clean_signals_and_ends_on_sigterm) {
  ASSERT_FALSE(reporter);
  std::filesystem::create_directories(real("/tmp"));
  ASSERT_EQ(::symlink(this_program().c_str(), real("/tmp/reporter").c_str()), 0);
  const std::string report = root_ + "/report";
  child_signals::box_signal_state box;

  pid_t pid = platform::start_background_program({"/tmp/reporter", "--report-signals", report});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until([&] { return ::access(report.c_str(), F_OK) == 0; })) << "the program reported nothing";
  child_signals::report r = child_signals::read_report(report);
  ASSERT_TRUE(r.complete) << r.text;
  EXPECT_EQ(r.blocked, 0ull) << r.text;
  EXPECT_EQ(r.ignored, 0ull) << r.text;

  ASSERT_TRUE(platform::signal_child(pid, SIGTERM));
  bool ended = wait_until([&] { return platform::poll_child(pid) != platform::child_state::running; });
  EXPECT_TRUE(ended) << "SIGTERM did not end the program";
  if (!ended) {
    ::kill(pid, SIGKILL);
    wait_until([&] { return platform::poll_child(pid) != platform::child_state::running; });
  }
}

}  // namespace
