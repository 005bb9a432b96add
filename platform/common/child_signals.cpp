// The clean signal state of a program the firmware starts by fork and exec.
#include "platform/child_signals.h"

#include <csignal>

namespace platform {

void signals_set_to_default(sigset_t* set) {
  sigemptyset(set);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(set, sig);
}

void clean_signals_before_exec() {
  sigset_t reset;
  signals_set_to_default(&reset);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The signals the C library keeps for itself refuse the change and stay as
  // they are.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&reset, sig) == 1) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace platform
