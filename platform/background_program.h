// Programs that run beside the firmware (started in the background, told to
// stop by a signal): always an argument vector, never a shell line, and only
// the process the firmware started is ever signalled.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// Starts argv[0] (a box path) with the arguments; the new process id, or -1
// when it could not be started. Descriptors other than 0-2 are not inherited.
// In host mode the program must live under the root (box_path of argv[0]),
// so only the stand-ins placed there can ever run.
pid_t start_background_program(const std::vector<std::string>& argv);

enum class child_state { running, ended, error };
// Asks without blocking whether a child this process started has ended (and
// reaps it). error carries the system's text when the question failed.
child_state poll_child(pid_t pid, std::string* error = nullptr);

// Sends sig to a child this process started; false when it is gone.
bool signal_child(pid_t pid, int sig);

}  // namespace platform
