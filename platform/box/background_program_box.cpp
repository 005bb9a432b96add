// Background programs on the board: the program at its own path.
#include "platform/background_program.h"

#include "platform/common/spawn_detached.h"

namespace platform {

pid_t start_background_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  return spawn_with_argv(argv[0], argv, {});
}

}  // namespace platform
