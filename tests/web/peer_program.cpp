// Peer programs started with posix_spawn and bounded in time.
#include "tests/web/peer_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

// Starts one program with its output going to a temporary file, polls for its end until a
// deadline, then appends the file to the caller's string and turns the wait status into a return
// value.
extern char** environ;

int run_peer(const std::vector<std::string>& argv, std::string& out, int limit_s) {
  char templ[] = "/tmp/encoderd-peer-XXXXXX";
  int fd = ::mkstemp(templ);
  if (fd < 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  int status = 0;
  if (rc == 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    // With WNOHANG, waitpid returns 0 while the child still runs, which leaves room to check the
    // deadline; after SIGKILL the blocking wait reaps the child, so no zombie stays behind.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::ifstream in(templ);
  std::stringstream ss;
  ss << in.rdbuf();
  out += ss.str();
  ::unlink(templ);
  if (rc != 0) return -1;
  // A program ended by a signal, such as the SIGKILL above, gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
