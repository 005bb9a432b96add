// A program the box starts begins with no signal blocked and none ignored,
// though the box itself blocks its exit signals in every thread and ignores
// SIGPIPE: a daemon the box starts has to stop on SIGTERM.
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/background_program.h"

namespace {

// Run again as "<program> --report-signals <file>", this program writes the
// signal lines of its own status to the file and waits for a signal.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

const bool reporter = [] {
  auto args = own_arguments();
  if (args.size() < 3 || args[1] != "--report-signals") return false;
  std::ifstream status("/proc/self/status");
  std::string text;
  // Signals 32 and 33 are the C library's own: no program can change what
  // they do, and they come ignored to a program whose starter had them so
  // (a test runner's spawn may): they are left out.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      unsigned long long bits = std::strtoull(line.c_str() + 7, nullptr, 16) & ~((1ull << 31) | (1ull << 32));
      char shown[40];
      std::snprintf(shown, sizeof shown, "%.7s\t%016llx\n", line.c_str(), bits);
      text += shown;
    }
  std::string part = args[2] + ".part";
  if (FILE* f = std::fopen(part.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(part.c_str(), args[2].c_str());
  }
  for (;;) ::pause();
}();

// The signal state the box runs with, for the life of one test.
class box_signal_state {
 public:
  box_signal_state() {
    sigset_t exit_signals;
    sigemptyset(&exit_signals);
    sigaddset(&exit_signals, SIGTERM);
    sigaddset(&exit_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &exit_signals, &old_mask_);
    old_pipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  ~box_signal_state() {
    std::signal(SIGPIPE, old_pipe_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  void (*old_pipe_)(int);
};

bool wait_until(const std::function<bool()>& cond, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class started_program : public host_fixture {};

TEST_F(started_program, background_program_gets_clean_signals_and_ends_on_sigterm) {
  ASSERT_FALSE(reporter);
  std::filesystem::create_directories(real("/tmp"));
  ASSERT_EQ(::symlink(this_program().c_str(), real("/tmp/reporter").c_str()), 0);
  const std::string report = root_ + "/report";
  box_signal_state box;

  pid_t pid = platform::start_background_program({"/tmp/reporter", "--report-signals", report});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until([&] { return ::access(report.c_str(), F_OK) == 0; })) << "the program reported nothing";
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  ASSERT_TRUE(platform::signal_child(pid, SIGTERM));
  bool ended = wait_until([&] { return platform::poll_child(pid) != platform::child_state::running; });
  EXPECT_TRUE(ended) << "SIGTERM did not end the program";
  if (!ended) {
    ::kill(pid, SIGKILL);
    wait_until([&] { return platform::poll_child(pid) != platform::child_state::running; });
  }
}

}  // namespace
