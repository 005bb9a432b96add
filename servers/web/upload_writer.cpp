// The upload writer thread: write through a temporary file, rename, then the
// follow-up of the destination's kind.
#include "servers/web/upload_writer.h"

#include "core/client_text.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/paths.h"
#include "servers/web/upload_progress.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t piece_size = 10240;

struct writer_state {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread worker;
  bool busy = false;
};

// Never destroyed: the process's end waits for the worker (upload_writer_wait)
// before anything goes.
writer_state& state() {
  static auto* s = new writer_state;
  return *s;
}

// Writes the data to path through "path.part" in the same directory, synced
// and renamed into place, so the destination holds the old file or the whole
// new one. False when any step fails (nothing is left behind).
bool write_atomically(const progress_ticket& progress, const std::string& path, unsigned mode, const std::string& data) {
  if (path.empty() || path.back() == '/') {
    log_error("open file(%s) fail", path.c_str());
    return false;
  }
  platform::make_parent_dirs(path);
  std::string temp = path + ".part";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd == -1) {
    log_error("open file(%s) fail", path.c_str());
    return false;
  }
  ::fchmod(fd, mode);
  size_t size = data.size();
  size_t written = 0;
  bool ok = true;
  while (written < size) {
    size_t n = std::min(piece_size, size - written);
    ssize_t w = ::write(fd, data.data() + written, n);
    if (w <= 0) {
      ok = false;
      break;
    }
    written += size_t(w);
    int f = int(uint64_t(written) * 100 / size / 2);
    if (f != 50) progress_set(progress, 50 + f);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    log_error("write file(%s) fail", path.c_str());
    ::unlink(temp.c_str());
  }
  return ok;
}

void write_file(progress_ticket progress, upload_target target, std::shared_ptr<const std::string> data) {
  set_thread_name("long_progress.write_file");
  int result = 0;
  if (!write_atomically(progress, platform::box_path(upload_write_path(target)), target.mode, *data))
    result = upload_no_part;
  else
    result = upload_follow_up(target);
  // 100 only once the file is in place and its follow-up is done.
  progress_set(progress, result == 0 ? 100 : result);
  unregister_thread(false);
  writer_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.busy = false;
  s.changed.notify_all();
}

}  // namespace

void upload_writer_start(const progress_ticket& progress, const upload_target& target,
                         std::shared_ptr<const std::string> data) {
  writer_state& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.changed.wait_for(lock, std::chrono::milliseconds(10), [&s] { return !s.busy; })) {
    log_error("upload %s dropped: the previous one is still being written", client_text_for_log(progress.id).c_str());
    progress_set(progress, upload_no_part);
    return;
  }
  if (s.worker.joinable()) s.worker.join();  // it has finished: the join is immediate
  s.busy = true;
  progress_set(progress, 50);
  try {
    s.worker = std::thread(write_file, progress, target, std::move(data));
  } catch (const std::system_error&) {
    // No thread to be had (a flood of connections holds them): the upload
    // fails as a request rather than ending the process.
    s.busy = false;
    log_error("upload %s dropped: no thread to write it", client_text_for_log(progress.id).c_str());
    progress_set(progress, upload_no_part);
  }
}

void upload_writer_wait() {
  writer_state& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&s] { return !s.busy; });
  if (s.worker.joinable()) s.worker.join();
}
