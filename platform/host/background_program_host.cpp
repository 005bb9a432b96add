// Background programs in host mode: only a program under the root runs (the
// stand-ins a test or `make run` put there); anything else is refused, so no
// program of the machine is ever started. The child learns the root.
#include "platform/background_program.h"

#include <cstdio>
#include <unistd.h>

#include "platform/common/spawn_detached.h"
#include "platform/paths.h"

namespace platform {

pid_t start_background_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/' || argv[0].find("/../") != std::string::npos) return -1;
  std::string real = box_path(argv[0]);
  if (::access(real.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "host mode: no stand-in at %s\n", real.c_str());
    return -1;
  }
  return spawn_with_argv(real, argv, {"ENCODERD_ROOT=" + box_root()});
}

}  // namespace platform
