// Every way the board starts a program (the shell with and without its output
// read, an argument vector, a background program) from a process that blocks
// its exit signals and ignores SIGPIPE, as the firmware does: each program
// must report no signal blocked and none ignored, and end on SIGTERM. Run as
// "<check>", exit status 0 when every way passed; the check runs itself again
// as "<check> report <file>" for the started program.
#include "platform/background_program.h"
#include "platform/command_runner.h"
#include "tests/support/child_signal_report.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using child_signals::wait_until;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process has ended: reaped, or a zombie its parent has not reaped yet.
bool gone(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

int failures = 0;

void fail(const std::string& way, const std::string& what) {
  std::printf("FAILED: %s: %s\n", way.c_str(), what.c_str());
  ++failures;
}

// Starts the reporter through one way (start returns at once or blocks until
// the program ends), checks its report, then ends it with SIGTERM.
void check_way(const std::string& way, const std::string& file, const std::function<void()>& start) {
  ::unlink(file.c_str());
  std::thread starter(start);
  pid_t pid = -1;
  if (wait_until([&] { return ::access(file.c_str(), F_OK) == 0; })) {
    child_signals::report r = child_signals::read_report(file);
    pid = r.pid;
    if (!r.complete) fail(way, "incomplete report: " + r.text);
    if (r.blocked != 0) fail(way, "signals blocked: " + r.text);
    if (r.ignored != 0) fail(way, "signals ignored: " + r.text);
  } else {
    fail(way, "the program reported nothing");
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    if (!wait_until([&] { return gone(pid); })) {
      fail(way, "SIGTERM did not end the program");
      ::kill(pid, SIGKILL);
    }
  }
  starter.join();
  ::unlink(file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "report") child_signals::report_and_wait(argv[2]);
  char self_buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  if (n <= 0) return 2;
  const std::string self(self_buf, size_t(n));
  char dir_template[] = "/tmp/child-signals-XXXXXX";
  if (!::mkdtemp(dir_template)) return 2;
  const std::string file = std::string(dir_template) + "/report";
  const std::string shell_line = "'" + self + "' report '" + file + "'";

  // The firmware's signal state.
  child_signals::box_signal_state box;

  check_way("shell command", file, [&] { platform::run_command(shell_line); });
  check_way("shell command with output", file, [&] {
    std::string out;
    platform::run_command_output(shell_line, out);
  });
  check_way("argument vector", file, [&] { platform::run_program({self, "report", file}); });
  check_way("argument vector with output", file, [&] {
    std::string out;
    platform::run_program({self, "report", file}, &out);
  });
  pid_t background = -1;
  check_way("background program", file, [&] { background = platform::start_background_program({self, "report", file}); });
  if (background > 0)
    wait_until([&] { return platform::poll_child(background) != platform::child_state::running; }, 5);

  ::rmdir(dir_template);
  if (failures == 0) std::printf("every way started its program with clean signals\n");
  return failures == 0 ? 0 : 1;
}
