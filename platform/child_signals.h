// The signal state every program the firmware starts begins with: no signal
// blocked and every signal at its default action. The process blocks its exit
// signals in every thread (one thread waits for them) and ignores SIGPIPE;
// neither may reach a child, or a daemon told to stop with SIGTERM (killall,
// kill) would go on running and a pipeline would not end on a closed pipe.
// posix_spawn without attributes, system() and a bare fork and exec all pass
// both on, so every start goes through one of the two calls below.
#pragma once
#include <spawn.h>
#include <sys/types.h>

namespace platform {

// posix_spawn of path with the clean signal state; actions may be null. The
// result is posix_spawn's (0, or an error number). Board build only: the PC
// program starts its stand-ins by fork and exec and has no spawn entry.
int spawn_with_clean_signals(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                             char* const argv[]);

// In a forked child, just before exec: gives the calling thread the clean
// signal state. Only async-signal-safe calls; nothing else of the child changes.
void clean_signals_before_exec();

// The signals a new program gets back at their default action: every one whose
// action can be set.
void signals_set_to_default(sigset_t* set);

}  // namespace platform
