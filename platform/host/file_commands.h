// File commands host mode serves in-process on box paths under the root:
// rm and cp. Both are rules of the command runner.
#pragma once
#include <string>

namespace platform {

int remove_command(const std::string& command, std::string& out);
int copy_command(const std::string& command, std::string& out);

}  // namespace platform
