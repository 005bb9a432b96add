// The dump of the saved log files served by the web debug page.
#include "core/log_dump.h"

#include "core/regular_file.h"
#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <utility>

namespace {
const char log_dir[] = "/tmp/logs";
// The most of one log file the dump shows.
constexpr size_t log_file_limit = 16 * 1024 * 1024;

bool ends_with_log(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0;
}
}  // namespace

std::vector<std::string> list_log_files(const std::string& dir) {
  std::vector<std::string> paths;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    std::cerr << "Error: Cannot open directory: " << dir << std::endl;
    return paths;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (ends_with_log(name)) paths.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return paths;
}

std::time_t file_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

std::string log_files_dump() {
  // Read through the box path; shown under the path the box knows.
  const std::string real_dir = platform::box_path(log_dir);
  std::vector<std::pair<std::time_t, std::string>> files;
  for (const auto& path : list_log_files(real_dir)) files.emplace_back(file_mtime(path), path);
  if (files.empty()) {
    std::cerr << "No log files found in directory: " << log_dir << std::endl;
    return {};
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& f : files) {
    const std::string shown = log_dir + f.second.substr(real_dir.size());
    // Only regular files are read: a link or a FIFO named like a log is
    // passed over (a directory shows as an empty log, as it always has).
    std::string text;
    struct stat st {};
    if (!read_regular_file(f.second, log_file_limit, text) &&
        !(::lstat(f.second.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      std::cerr << "Error: Cannot open log file: " << shown << "\n";
      continue;
    }
    out += "=== Log File: " + shown + " ===\n";
    out += text;
    if (!text.empty() && text.back() != '\n') out += "\n";
  }
  return out;
}
