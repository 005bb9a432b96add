// Box back end of the command seam: the shell, or an argument vector, each
// started with the clean signal state.
#include "platform/command_runner.h"
#include "platform/child_signals.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

// Starts argv[0] with the clean signal state and waits for it; its standard
// output is appended to out when out is given. The exit status, -1 when it
// could not be run or did not exit.
int run_and_wait(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    // Close-on-exec, so no program started at the same time holds the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  }
  pid_t pid = -1;
  int rc = spawn_with_clean_signals(&pid, args[0], &actions, args.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    ::close(fds[1]);
    if (rc == 0) {
      char block[1024];
      ssize_t n;
      while ((n = ::read(fds[0], block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out->append(block, size_t(n));
    }
    ::close(fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_command(const std::string& command) { return run_and_wait({"/bin/sh", "-c", command}, nullptr); }

int run_command_output(const std::string& command, std::string& out) {
  return run_and_wait({"/bin/sh", "-c", command}, &out);
}

int run_program(const std::vector<std::string>& argv, std::string* out) { return run_and_wait(argv, out); }

// The board has no emulation: rules and the journal do not exist there.
void add_command_rule(const std::string&, command_handler) {}
void remove_command_rule(const std::string&) {}
void add_journal_only_program(const std::string&) {}
void set_command_strict(bool, std::function<void(const std::string&)>) {}
std::vector<std::string> command_journal() { return {}; }
void clear_command_journal() {}

}  // namespace platform
