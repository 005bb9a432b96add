// WHIP publisher processes: started with an argument vector, remembered by
// process id, and only those ids are ever signalled.
#include "outputs/publish/whip_process.h"

#include <array>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/background_program.h"
#include "platform/command_runner.h"

const char* const whip_program_path = "/tmp/whip";

namespace {

constexpr int stream_count = 9;
constexpr int stop_polls = 20;

// Main thread only. Instances in the order they were started.
std::array<std::vector<pid_t>, stream_count>& started() {
  static std::array<std::vector<pid_t>, stream_count> pids;
  return pids;
}

bool valid(int stream) { return stream >= 0 && stream < stream_count; }

// Forgets instances of the stream that have ended.
void reap(int stream) {
  auto& pids = started()[size_t(stream)];
  std::vector<pid_t> still;
  for (pid_t pid : pids)
    if (platform::poll_child(pid) == platform::child_state::running) still.push_back(pid);
  pids.swap(still);
}

// SIGUSR1, then up to 20 polls 10 ms apart. True when the process is gone.
bool ask_to_end(pid_t pid) {
  if (!platform::signal_child(pid, SIGUSR1)) return true;
  for (int i = 0; i < stop_polls; ++i) {
    std::string error;
    platform::child_state s = platform::poll_child(pid, &error);
    if (s == platform::child_state::ended) return true;
    if (s == platform::child_state::error) {
      log_error("waitpid: %s", error.c_str());
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log_info("pid %d is still run", int(pid));
  return false;
}

}  // namespace

void start_whip(int stream, const std::string& path) {
  if (!valid(stream)) return;
  std::vector<std::string> argv = {whip_program_path, "-i", std::to_string(stream), "-p", path};
  log_debug("%s", platform::join_argv(argv).c_str());
  pid_t pid = platform::start_background_program(argv);
  if (pid <= 0) {
    log_error("whip %d: %s did not start", stream, whip_program_path);
    return;
  }
  started()[size_t(stream)].push_back(pid);
}

pid_t find_whip_pid(int stream) {
  if (!valid(stream)) return -1;
  reap(stream);
  const auto& pids = started()[size_t(stream)];
  return pids.empty() ? -1 : pids.front();
}

void stop_whip(int stream) {
  if (!valid(stream) || find_whip_pid(stream) == -1) return;
  std::vector<pid_t> left;
  for (pid_t pid : started()[size_t(stream)])
    if (!ask_to_end(pid)) left.push_back(pid);
  started()[size_t(stream)].swap(left);
}
