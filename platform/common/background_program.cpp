// Polling and signalling of the firmware's own background children.
#include "platform/background_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace platform {

// Checks a child without blocking and sends it signals. The poll that reports a real child as
// ended also reaps it, so its pid must not be signalled afterwards.
child_state poll_child(pid_t pid, std::string* error) {
  if (pid <= 0) return child_state::ended;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return child_state::running;
  if (r == pid) return child_state::ended;
  if (error) *error = std::strerror(errno);
  return child_state::error;
}

// Zero or a negative pid would address a process group.
bool signal_child(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

}  // namespace platform
