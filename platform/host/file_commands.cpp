// rm and cp as host mode answers them: done in-process on box paths under the
// root, never through a shell. Enough of each for the firmware's own command
// lines: plain operands, a wildcard in the last path component, -f and -r.
#include "platform/host/file_commands.h"

#include "platform/paths.h"

#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The real path of a box path; relative paths are taken from the firmware's
// working directory, which host mode keeps at the root. Empty for a path that
// could leave the root.
std::string real_path(const std::string& path) {
  if (path.empty() || path.find("..") != std::string::npos) return {};
  if (path[0] == '/') return box_path(path);
  return box_root() + "/" + (path.compare(0, 2, "./") == 0 ? path.substr(2) : path);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_path(const std::string& path, bool recursive) {
  if (!recursive || !is_dir(path)) return ::unlink(path.c_str()) == 0;
  return ::nftw(
             path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS) == 0;
}

// Every existing path an operand names: itself, or the entries of its
// directory that its last component matches when that has a wildcard.
std::vector<std::string> expand(const std::string& real) {
  auto slash = real.rfind('/');
  std::string dir = real.substr(0, slash), pattern = real.substr(slash + 1);
  if (pattern.find_first_of("*?[") == std::string::npos) return {real};
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;  // as the shell's wildcard
      if (::fnmatch(pattern.c_str(), e->d_name, 0) == 0) found.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

}  // namespace

int remove_command(const std::string& command, std::string&) {
  bool recursive = false, force = false;
  int status = 0;
  auto words = words_of(command);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 1 && w[0] == '-') {
      recursive = recursive || w.find_first_of("rR") != std::string::npos;
      force = force || w.find('f') != std::string::npos;
      continue;
    }
    std::string real = real_path(w);
    if (real.empty()) {
      status = 1;
      continue;
    }
    auto paths = expand(real);
    if (paths.empty() && !force) status = 1;
    for (const auto& p : paths)
      if (!remove_path(p, recursive) && !force) status = 1;
  }
  return status;
}

bool copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ostringstream data;
  data << in.rdbuf();
  std::string tmp = to + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data.str();
    if (!out.flush()) return false;
  }
  return ::rename(tmp.c_str(), to.c_str()) == 0;
}

int copy_command(const std::string& command, std::string&) {
  std::vector<std::string> operands;
  for (const auto& w : words_of(command))
    if (w[0] != '-') operands.push_back(w);
  operands.erase(operands.begin());  // the program
  if (operands.size() < 2) return 1;
  std::string target = real_path(operands.back());
  if (target.empty()) return 1;
  operands.pop_back();
  bool into_dir = is_dir(target);
  if (operands.size() > 1 && !into_dir) return 1;
  int status = 0;
  for (const auto& o : operands) {
    std::string from = real_path(o);
    auto paths = from.empty() ? std::vector<std::string>{} : expand(from);
    if (paths.empty()) status = 1;
    for (const auto& p : paths) {
      std::string to = into_dir ? target + "/" + p.substr(p.rfind('/') + 1) : target;
      if (is_dir(p) || !copy_file(p, to)) status = 1;
    }
  }
  return status;
}

}  // namespace platform
