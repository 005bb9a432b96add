// posix_spawn of an argument vector, descriptors 3 and up closed in the child.
#include "platform/common/spawn_detached.h"

#include <spawn.h>
#include <unistd.h>

// Starts a program with the given arguments and the process's environment plus overrides, and
// returns its pid without waiting for it, or -1 when the spawn fails.
extern char** environ;

namespace platform {

pid_t spawn_with_argv(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra_env) {
      size_t eq = x.find('=');
      // The comparison includes the equals sign, so PATH=/x replaces PATH but leaves PATHS alone.
      if (eq != std::string::npos && entry.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& x : extra_env) env_text.push_back(x);
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, since its growth could move the strings.
  for (auto& e : env_text) env.push_back(&e[0]);
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0 to 2 remain inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace platform
