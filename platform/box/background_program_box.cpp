// Background programs on the board: the program at its own path, spawned with
// an argument vector, descriptors 3 and up closed and the clean signal state.
#include "platform/background_program.h"
#include "platform/child_signals.h"

#include <unistd.h>

namespace platform {

pid_t start_background_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = spawn_with_clean_signals(&pid, args[0], &actions, args.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace platform
