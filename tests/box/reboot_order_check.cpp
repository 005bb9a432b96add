// The order of an exit and a reboot on the board, whose reboot programs
// cannot be called back once started: an exit taken while the reboot is being
// prepared leaves every reboot program unstarted, and one taken while they
// start waits until both have. Exit status 0 when both orders hold.
//
// The command seam is this check's own: it journals each command and runs
// none, so no reboot ever runs here. The board's runner is not linked in (it
// defines the same functions, so the link would fail if it were).
#include "core/reboot.h"
#include "platform/command_runner.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex journal_mutex;
std::vector<std::string> journal;
std::function<void(const std::string&)> on_command;

void note(const std::string& line) {
  std::lock_guard<std::mutex> lock(journal_mutex);
  journal.push_back(line);
}

std::vector<std::string> journal_copy() {
  std::lock_guard<std::mutex> lock(journal_mutex);
  return journal;
}

}  // namespace

namespace platform {

int run_command(const std::string& command) {
  note(command);
  if (on_command) on_command(command);
  return 0;
}
int run_command_output(const std::string& command, std::string&) { return run_command(command); }
int run_program(const std::vector<std::string>& argv, std::string*) { return run_command(join_argv(argv)); }
void add_command_rule(const std::string&, command_handler) {}
void remove_command_rule(const std::string&) {}
void add_journal_only_program(const std::string&) {}
void set_command_strict(bool, std::function<void(const std::string&)>) {}
std::vector<std::string> command_journal() { return journal_copy(); }
void clear_command_journal() {
  std::lock_guard<std::mutex> lock(journal_mutex);
  journal.clear();
}

}  // namespace platform

namespace {

int failures = 0;

void fail(const std::string& what, const std::vector<std::string>& seen) {
  std::printf("FAILED: %s; commands and exit in order:\n", what.c_str());
  for (const auto& line : seen) std::printf("  %s\n", line.c_str());
  ++failures;
}

// The exit as the exit watcher takes it, noted in the journal at the moment
// it is taken.
void take_exit() {
  end_reboots_if([] {
    note("exit taken");
    return true;
  });
}

// The state letter of one of this process's threads, '?' when unknown.
char thread_state(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

size_t position(const std::vector<std::string>& seen, const std::string& line) {
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i] == line) return i;
  return seen.size();
}

void start_over() {
  reset_reboot_latch_for_tests();
  platform::clear_command_journal();
  on_command = nullptr;
}

// The exit comes while the reboot kills the radio daemons: no reboot program
// may start after it.
void exit_while_the_reboot_is_prepared() {
  start_over();
  on_command = [](const std::string& command) {
    if (command == "killall udhcpd") std::thread(take_exit).join();
  };
  reboot_system();
  auto seen = journal_copy();
  if (position(seen, "exit taken") == seen.size()) fail("the exit was never taken", seen);
  for (const auto& line : seen) {
    if (line.rfind("reboot", 0) != 0) continue;
    fail("a reboot program started after the exit was taken", seen);
    break;
  }
}

// The exit comes while the first reboot program starts: it waits until the
// forced one has started too (the pair is one step).
void exit_while_the_reboot_programs_start() {
  start_over();
  std::thread exiting;
  std::atomic<long> tid{0};
  std::atomic<bool> taken{false};
  on_command = [&](const std::string& command) {
    if (command.rfind("reboot -d ", 0) != 0) return;
    exiting = std::thread([&] {
      tid = long(::syscall(SYS_gettid));
      take_exit();
      taken = true;
    });
    // Until the exit is taken or waits for the lock (a liveness bound).
    for (int i = 0; i < 10000 && !taken; ++i) {
      if (tid != 0 && thread_state(tid) == 'S') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  reboot_system();
  if (exiting.joinable()) exiting.join();
  auto seen = journal_copy();
  size_t exit_at = position(seen, "exit taken"), forced_at = position(seen, "reboot -f -d 60 &");
  if (exit_at == seen.size() || forced_at == seen.size()) fail("the exit or the forced reboot is missing", seen);
  else if (exit_at < forced_at) fail("the exit was taken between the two reboot programs", seen);
}

}  // namespace

int main() {
  exit_while_the_reboot_is_prepared();
  exit_while_the_reboot_programs_start();
  if (failures == 0) std::printf("an exit and the board's reboot programs keep their order\n");
  return failures == 0 ? 0 : 1;
}
