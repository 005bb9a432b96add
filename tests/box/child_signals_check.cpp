// Every way the board starts a program (the shell with and without its output
// read, an argument vector, a background program) from a process that blocks
// its exit signals and ignores SIGPIPE, as the firmware does: each program
// must report no signal blocked and none ignored, and end on SIGTERM. Run as
// "<check>", exit status 0 when every way passed; the check runs itself again
// as "<check> report <file>" for the started program.
#include "platform/background_program.h"
#include "platform/command_runner.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

int report(const std::string& file) {
  std::ifstream status("/proc/self/status");
  std::string text = "pid " + std::to_string(::getpid()) + "\n";
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) text += line + "\n";
  std::string part = file + ".part";
  if (FILE* f = std::fopen(part.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(part.c_str(), file.c_str());
  }
  for (;;) ::pause();
}

bool wait_until(const std::function<bool()>& cond, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The signals of one status line, but the two the C library keeps for itself
// (32 and 33, which posix_spawn hands over ignored); all ones when the line is
// missing.
unsigned long long signal_bits(const std::string& text, const std::string& field) {
  size_t at = text.find(field);
  if (at == std::string::npos) return ~0ull;
  unsigned long long bits = std::stoull(text.substr(at + field.size()), nullptr, 16);
  return bits & ~((1ull << 31) | (1ull << 32));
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
    std::string text = read_file(file);
    std::sscanf(text.c_str(), "pid %d", &pid);
    if (signal_bits(text, "SigBlk:") != 0) fail(way, "signals blocked: " + text);
    if (signal_bits(text, "SigIgn:") != 0) fail(way, "signals ignored: " + text);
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
  if (argc == 3 && std::string(argv[1]) == "report") return report(argv[2]);
  char self_buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  if (n <= 0) return 2;
  const std::string self(self_buf, size_t(n));
  char dir_template[] = "/tmp/child-signals-XXXXXX";
  if (!::mkdtemp(dir_template)) return 2;
  const std::string file = std::string(dir_template) + "/report";
  const std::string shell_line = "'" + self + "' report '" + file + "'";

  // The firmware's signal state.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGTERM);
  sigaddset(&exit_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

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
