// Text helpers shared by both command back ends.
#include "platform/command_runner.h"

namespace platform {

// Joins arguments with blanks, single-quoting one that is empty or holds a listed character. A
// quote inside closes, escapes and reopens the quoting: it's becomes 'it'\''s'.
std::string join_argv(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    bool plain = !a.empty() && a.find_first_of(" \t\"'\\$`;|&<>()*?") == std::string::npos;
    if (plain) {
      line += a;
    } else {
      line += '\'';
      for (char c : a) {
        if (c == '\'') line += "'\\''";
        else line += c;
      }
      line += '\'';
    }
  }
  return line;
}

}  // namespace platform
