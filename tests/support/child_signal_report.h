// The signal state a started program reports: the program writes its blocked
// and ignored signals to a file and waits, and the starter reads them back.
// Header-only and free of the test framework, so the board's own check (built
// without the test support library) and the PC tests share it.
#pragma once
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace child_signals {

// Signals 32 and 33 are the C library's own: no program can change what they
// do, and they come ignored to a program whose starter had them so (posix_spawn
// and a test runner's spawn may hand them on): they are left out.
inline unsigned long long without_library_signals(unsigned long long bits) {
  return bits & ~((1ull << 31) | (1ull << 32));
}

// In the started program: writes "pid", "SigBlk" and "SigIgn" lines to file
// (whole, through a rename) and waits for a signal to end it. Never returns.
[[noreturn]] inline void report_and_wait(const std::string& file) {
  std::ifstream status("/proc/self/status");
  std::string text = "pid " + std::to_string(::getpid()) + "\n";
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      unsigned long long bits = without_library_signals(std::strtoull(line.c_str() + 7, nullptr, 16));
      char shown[40];
      std::snprintf(shown, sizeof shown, "%.7s\t%016llx\n", line.c_str(), bits);
      text += shown;
    }
  std::string part = file + ".part";
  if (FILE* f = std::fopen(part.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(part.c_str(), file.c_str());
  }
  for (;;) ::pause();
}

// What a program reported; complete is false when a line is missing.
struct report {
  pid_t pid = -1;
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  bool complete = false;
  std::string text;
};

inline report read_report(const std::string& file) {
  report r;
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  r.text = all.str();
  bool has_pid = std::sscanf(r.text.c_str(), "pid %d", &r.pid) == 1;
  auto bits = [&](const char* field, unsigned long long& out) {
    size_t at = r.text.find(field);
    if (at == std::string::npos) return false;
    out = std::strtoull(r.text.c_str() + at + 7, nullptr, 16);
    return true;
  };
  bool has_blocked = bits("SigBlk:", r.blocked);
  bool has_ignored = bits("SigIgn:", r.ignored);
  r.complete = has_pid && has_blocked && has_ignored;
  return r;
}

// The box's own signal state while one lives: SIGTERM and SIGINT blocked in
// this thread (and the threads it starts), SIGPIPE ignored.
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
  box_signal_state(const box_signal_state&) = delete;
  box_signal_state& operator=(const box_signal_state&) = delete;

 private:
  sigset_t old_mask_;
  void (*old_pipe_)(int);
};

// Polls cond until it holds or the time is up.
inline bool wait_until(const std::function<bool()>& cond, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace child_signals
