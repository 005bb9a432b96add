// How the whole box ends when it is told to: every thread it started has ended
// before main returns, and a second exit signal during a stop that hangs ends
// the process at once.
#include "core/file_util.h"
#include "tests/net/encoderd_run.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits (a liveness bound, not a measure) for the process to end.
bool ended_within(const child_process& proc, int seconds) {
  return proc.wait_for([&] { return !proc.running(); }, seconds);
}

// Some thread of the process has this kernel name.
bool has_thread(pid_t pid, const std::string& name) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  ::closedir(d);
  return found;
}

TEST(encoderd_stop, sigterm_ends_every_thread_before_the_process_ends) {
  // ThreadSanitizer runs a thread of its own in the box to the end.
  if (thread_sanitizer_build) GTEST_SKIP() << "the sanitizer's own thread outlives the stop";
  encoderd_run box;
  ASSERT_TRUE(box.start("")) << box.proc.output_for_a_failure();
  ::kill(box.proc.pid, SIGTERM);
  ASSERT_TRUE(ended_within(box.proc, 120)) << "still running two minutes after SIGTERM\n"
                                           << box.proc.output_for_a_failure();
  const int status = box.proc.end_status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << "\n" << box.proc.output_for_a_failure();
  const std::string out = box.proc.output();
  EXPECT_NE(out.find("every thread has ended"), std::string::npos) << box.proc.output_for_a_failure();
  EXPECT_EQ(out.find("threads still running"), std::string::npos) << box.proc.output_for_a_failure();
  EXPECT_NE(out.find("] stopped"), std::string::npos) << box.proc.output_for_a_failure();
}

// The upload writer's temporary file is a FIFO nobody reads: the writer's
// open waits for a reader, so the stop, which waits for the writer, hangs.
TEST(encoderd_stop, a_second_signal_during_a_hung_stop_ends_the_process_at_once) {
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:admin\nhtml_password:pw\n")) << box.proc.output_for_a_failure();
  ASSERT_EQ(::mkfifo((box.root + "/tmp/mtd_debug.part").c_str(), 0600), 0);
  const std::string payload = box.root + "/payload";
  ASSERT_TRUE(write_whole_file(payload, "data"));
  std::string reply;
  run_and_capture({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-F",
                   "upgrade=@" + payload + ";filename=mtd_debug", box.url("/upload?id=1&user=admin&pass=pw")},
                  reply, 20);
  ASSERT_TRUE(box.proc.wait_for([&] { return has_thread(box.proc.pid, "long_progress.w"); }, 30))
      << "the upload never reached its writer\n" << box.proc.output_for_a_failure();

  ::kill(box.proc.pid, SIGTERM);
  ASSERT_TRUE(box.proc.wait_for_output("signal 15: stopping", 30000)) << box.proc.output_for_a_failure();
  ::kill(box.proc.pid, SIGINT);
  const bool ended = ended_within(box.proc, 60);
  if (!ended) {
    // Let the writer go, so the box can end for the fixture.
    int reader = ::open((box.root + "/tmp/mtd_debug.part").c_str(), O_RDONLY | O_NONBLOCK);
    box.proc.wait_for([] { return false; }, 10);
    if (reader >= 0) ::close(reader);
  }
  ASSERT_TRUE(ended) << "the second signal did not end the process\n" << box.proc.output_for_a_failure();
  const int status = box.proc.end_status;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
      << "wait status " << status << "\n" << box.proc.output_for_a_failure();
  const std::string out = box.proc.output();
  EXPECT_NE(out.find("a second exit signal during the stop: ending at once"), std::string::npos) << out;
  EXPECT_EQ(out.find("] stopped"), std::string::npos) << "the stop did not hang: the test proves nothing";
}

}  // namespace
