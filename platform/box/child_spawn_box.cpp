// posix_spawn with the clean signal state: how the board starts every program.
#include "platform/child_signals.h"

#include <csignal>

// Starts a program with no signals blocked and the signals chosen by signals_set_to_default back
// at their default action, handing on this process's environment; a failure comes back as an error
// number.
extern char** environ;

namespace platform {

int spawn_with_clean_signals(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                             char* const argv[]) {
  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) return rc;
  sigset_t none, reset;
  sigemptyset(&none);
  signals_set_to_default(&reset);
  rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &reset);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawn(pid, path, actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace platform
