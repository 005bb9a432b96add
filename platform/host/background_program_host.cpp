// Background programs in host mode: only a program under the root runs (the
// stand-ins a test or `make run` put there); anything else is refused, so no
// program of the machine is ever started. The PC binary has no spawn or shell
// entry: the child is forked and replaced by the stand-in with execv.
#include "platform/background_program.h"

#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/child_signals.h"
#include "platform/paths.h"

namespace platform {

pid_t start_background_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/' || argv[0].find("/../") != std::string::npos) return -1;
  std::string real = box_path(argv[0]);
  if (::access(real.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "host mode: no stand-in at %s\n", real.c_str());
    return -1;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  long open_max = ::sysconf(_SC_OPEN_MAX);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
      for (long fd = 3; fd < open_max; ++fd) ::close(int(fd));
    clean_signals_before_exec();
    ::execv(real.c_str(), args.data());
    ::_exit(127);
  }
  return pid > 0 ? pid : -1;
}

}  // namespace platform
