// Record file names, creation without overwriting, and directory listings.
#include "outputs/record/record_files.h"

#include "core/log.h"
#include "platform/disk.h"
#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

namespace {

bool ends_with(const std::string& s, const char* tail) {
  std::string t(tail);
  // The size test must come first: the unsigned subtraction would wrap for a name shorter than the
  // tail.
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool digits(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

bool is_record_file_name(const std::string& name) {
  return ends_with(name, ".ts") || ends_with(name, ".mp4") || ends_with(name, ".m4s");
}

bool is_recording_name(const std::string& name) {
  // Eight digits at 0 to 7, "_" at 8 and six digits at 9 to 14, so a suffix or the extension
  // starts at 15. Only the shape is checked, not whether the date exists.
  if (!digits(name, 0, 8) || name.size() < 16 || name[8] != '_' || !digits(name, 9, 6)) return false;
  size_t at = 15;
  if (at < name.size() && name[at] == '_') {
    size_t n = 0;
    while (at + 1 + n < name.size() && std::isdigit(static_cast<unsigned char>(name[at + 1 + n]))) ++n;
    // One to three digits, matching the "_1" to "_999" that create_record_file hands out; the two
    // limits must change together.
    if (n == 0 || n > 3) return false;
    at += 1 + n;
  }
  std::string ext = name.substr(at);
  return ext == ".ts" || ext == ".mp4";
}

std::vector<record_file> list_record_files(const std::string& dir) {
  std::vector<record_file> out;
  std::string real = platform::box_path(dir);
  DIR* d = ::opendir(real.c_str());
  // A directory that cannot be opened looks the same to callers as an empty one.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR) continue;
    std::string name = e->d_name;
    if (!is_record_file_name(name)) continue;
    struct stat st;
    // Some file systems leave d_type unknown, so directories are tested again here. A file deleted
    // since readdir fails stat and is skipped.
    if (::stat((real + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(record_file{name, int64_t(st.st_size), int64_t(st.st_mtime)});
  }
  ::closedir(d);
  // cycle_delete_records relies on this order to delete the oldest first. Files with equal times
  // keep their directory order.
  std::stable_sort(out.begin(), out.end(),
                   [](const record_file& a, const record_file& b) { return a.mtime < b.mtime; });
  return out;
}

std::string format_file_time(int64_t t) {
  std::time_t tt = std::time_t(t);
  // localtime_r fills the caller's own tm, so threads formatting times at once share no buffer.
  std::tm tm{};
  localtime_r(&tt, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

int create_record_file(std::time_t start, bool mp4, std::string& path) {
  std::tm tm{};
  localtime_r(&start, &tm);
  char stem[64];
  std::snprintf(stem, sizeof stem, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  const char* ext = mp4 ? ".mp4" : ".ts";
  for (int n = 0; n < 1000; ++n) {
    path = std::string("/tmp/disk/") + stem + (n ? "_" + std::to_string(n) : std::string()) + ext;
    int fd = platform::disk_create_file(path);
    // Only a taken name is worth another number. Any other error would meet the next name too, so
    // it goes straight back to the caller with errno intact.
    if (fd >= 0 || errno != EEXIST) {
      if (fd >= 0) log_info("begin record %s", path.c_str());
      return fd;
    }
  }
  // All 1000 names, the plain one and "_1" to "_999", were taken; errno is set again because the
  // string work in between may have changed it.
  errno = EEXIST;
  return -1;
}
