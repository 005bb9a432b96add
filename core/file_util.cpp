// File, line and command helpers.
#include "core/file_util.h"

#include "core/log.h"
#include "platform/command_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Moves whole files, lines and command output between the system and strings. Reading gives an
// empty string when the file cannot be opened, so callers cannot tell that from an empty file.
// Writing comes in two forms: one truncates the target in place, the other builds a temporary file
// and renames it over the target.
std::string read_whole_file(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return text;
  char block[1024];
  for (;;) {
    size_t n = std::fread(block, 1, sizeof block, f);
    text.append(block, n);
    // A short count from fread means end of file or an error; either ends the loop.
    if (n < sizeof block) break;
  }
  std::fclose(f);
  return text;
}

bool write_whole_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    log_error("open file %s failed", path.c_str());
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose writes out what stdio still buffers, so a full disk may show only here. It stands first
  // in the expression so that the file is closed even after a failed write.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) log_error("write file %s failed", path.c_str());
  return ok;
}

bool write_file_atomic(const std::string& path, const std::string& text, unsigned mode) {
  // The same directory keeps the rename within one file system, and the process id keeps two
  // processes off each other's temporary file.
  std::string temp = path + ".tmp" + std::to_string(::getpid());
  // The umask may cut this mode, and a leftover file keeps its old one; the fchmod that follows
  // sets the exact bits.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    log_error("open file %s failed: %s", temp.c_str(), std::strerror(errno));
    return false;
  }
  ::fchmod(fd, mode);
  size_t done = 0;
  bool ok = true;
  // write may take only part of the text, so done tracks how far it got.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  // The data must reach the disk before the rename, or a power cut could leave the new name on
  // incomplete content.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    log_error("write file %s failed: %s", path.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// "a\r\nb" gives "a" and "b"; a final line end adds no empty line, but "\n\n" gives two. Lines are
// appended to what the list already holds.
void split_lines(const char* text, size_t length, std::list<std::string>& lines) {
  size_t start = 0;
  while (start < length) {
    const void* nl = std::memchr(text + start, '\n', length - start);
    if (!nl) {
      lines.emplace_back(text + start, length - start);
      return;
    }
    size_t end = size_t(static_cast<const char*>(nl) - text);
    size_t piece_end = (end > start && text[end - 1] == '\r') ? end - 1 : end;
    lines.emplace_back(text + start, piece_end - start);
    start = end + 1;
  }
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void read_command_output(const std::string& command, std::string& out) {
  platform::run_command_output(command, out);
}

std::string get_exe_path() {
  static std::string cached;
  if (!cached.empty()) return cached;
  char link[1024];
  ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
  // counts as failure.
  if (n <= 0 || n >= ssize_t(sizeof link)) {
    log_error("get_exe_path err");
    char cwd[512];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  }
  std::string path(link, size_t(n));
  // Keeps the trailing slash, so callers append a bare name: "/opt/app/prog" becomes "/opt/app/".
  cached = path.substr(0, path.rfind('/') + 1);
  return cached;
}
