// Box back end of the command seam: the shell, or an argument vector.
#include "platform/command_runner.h"

#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

int run_command(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_command_output(const std::string& command, std::string& out) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char block[1024];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) out.append(block, n);
  int status = ::pclose(pipe);
  return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    ::close(fds[1]);
    if (rc == 0) {
      char block[1024];
      ssize_t n;
      while ((n = ::read(fds[0], block, sizeof block)) > 0) out->append(block, size_t(n));
    }
    ::close(fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The board has no emulation: rules and the journal do not exist there.
void add_command_rule(const std::string&, command_handler) {}
void remove_command_rule(const std::string&) {}
void add_journal_only_program(const std::string&) {}
void set_command_strict(bool, std::function<void(const std::string&)>) {}
std::vector<std::string> command_journal() { return {}; }
void clear_command_journal() {}

}  // namespace platform
