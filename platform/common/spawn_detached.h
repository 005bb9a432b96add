// posix_spawn of an argument vector with descriptors 3 and up closed; shared by
// both back ends of background programs.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {
pid_t spawn_with_argv(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env);
}
