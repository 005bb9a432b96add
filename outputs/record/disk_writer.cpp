// The recorder's queue and writer thread.
#include "outputs/record/disk_writer.h"

#include "capture/no_signal.h"
#include "core/config/box_config.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "outputs/muxer_slot.h"
#include "outputs/record/record_control.h"
#include "outputs/record/record_disk.h"
#include "outputs/record/record_files.h"
#include "outputs/record/record_panel.h"
#include "outputs/record/record_requests.h"
#include "outputs/record/record_status.h"
#include "platform/disk.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr uint64_t queue_limit = 31457280;  // 30 MiB: what a slow disk may hold back

std::mutex instance_mutex;
disk_writer* the_writer = nullptr;

// The latest init segment of the stream-0 fragmented-MP4 output; kept apart
// from the writer, so an output that never records starts no thread.
std::mutex header_mutex;
varn::shared_buffer fmp4_header;
bool have_fmp4_header = false;

bool record_type_active() {
  uint32_t t = box_cfg().file_record_type;
  return t == 0 || t == 9;
}

// The producer's test: is recording taking chunks now? Under record_mutex().
bool recording_takes_data() {
  const record_status& state = record_state();
  return recording_flag() == 1 && state.record_file_start_pts != 0 && state.record_pause != 1 &&
         state.disk_present == 1 && state.queue_overflow != 1;
}

}  // namespace

bool no_signal_holds_recording() {
  const box_config& box = box_cfg();
  return !box.audio_only && box.no_record_no_sig != 0 && is_no_signal();
}

std::recursive_mutex& record_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

uint32_t recording_flag() { return record_state().recording.load(); }

void store_recording_flag(uint32_t value) { record_state().recording.store(value); }

// At exit the thread stops before the statics it uses are destroyed; the
// open file is closed, as the writer's destructor would.
void stop_writer_at_exit() {
  disk_writer* w = nullptr;
  {
    std::lock_guard<std::mutex> lock(instance_mutex);
    w = the_writer;
  }
  if (w) w->stop();
}

disk_writer& disk_writer::instance() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (!the_writer) {
    static bool exit_hook = std::atexit(stop_writer_at_exit) == 0;
    (void)exit_hook;
    the_writer = new disk_writer;
  }
  return *the_writer;
}

void disk_writer::stop() {
  run_ = false;
  wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  close_file();
}

disk_writer* disk_writer::existing() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  return the_writer;
}

#ifdef ENCODERD_TEST_SEAMS
void disk_writer::shutdown_for_tests() {
  disk_writer* w = nullptr;
  {
    std::lock_guard<std::mutex> lock(instance_mutex);
    w = the_writer;
  }
  if (!w) return;
  // The thread's last turn may still reach the writer through instance().
  w->stop();
  {
    std::lock_guard<std::mutex> lock(instance_mutex);
    the_writer = nullptr;
  }
  delete w;
}
#endif

disk_writer::disk_writer() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) log_error("record writer: no wake descriptor (%s): it looks for work on a timer", std::strerror(errno));
  thread_ = std::thread([this] { run(); });
}

disk_writer::~disk_writer() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void disk_writer::enqueue(const uint8_t* data, size_t length) {
  // Judged and queued in one step: a stop queues its close marker under the
  // same lock, so no chunk judged before it lands after it.
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  if (!recording_takes_data()) return;
  if (queued_bytes_ > queue_limit) {
    overflow_locked();
    return;
  }
  varn::owned_copy_result copy = varn::make_owned_copy(data, length);
  if (!copy.ok) return;
  queued_bytes_ += length;
  queue_.push_back(std::move(copy.buf));
  data_since_marker_ = true;
  wake();
}

void disk_writer::wake() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  woken_ = true;
  if (sleeping_ && wake_fd_ >= 0) {
    const uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;  // a full counter already wakes it
  }
}

void wake_disk_writer() {
  if (disk_writer* w = disk_writer::existing()) w->wake();
}

void disk_writer::overflow_locked() {
  store_recording_flag(0);
  if (record_state().queue_overflow == 0) {
    record_state().queue_overflow = 1;
    log_error("record queue overflow: recording stops until the disk catches up");
    queue_.push_back(varn::shared_buffer{});
    data_since_marker_ = false;
    wake();
  }
}

void disk_writer::queue_close_marker() {
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  if (!record_type_active() || !recording_takes_data()) return;
  if (queued_bytes_ > queue_limit) {
    overflow_locked();
  } else {
    queue_.push_back(varn::shared_buffer{});
    data_since_marker_ = false;
    wake();
  }
}

void disk_writer::end_file_locked() {
  if (!data_since_marker_) return;
  begin_file_locked();
}

// The writer may still be dropping what comes until the next cut (a lost
// disk, a failed write), and the data that follows starts a file: the marker
// goes in whether or not anything came since the last one.
void disk_writer::begin_file_locked() {
  queue_.push_back(varn::shared_buffer{});
  data_since_marker_ = false;
  wake();
}

// A new cycle's outputs start their containers afresh (new init segment, new
// numbering, times from a new origin), so nothing of them may follow the old
// file's bytes. The marker goes in even while paused or without signal, when
// a stop leaves the file open: the old container is over either way.
void end_record_file_with_cycle() {
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  record_state().record_file_start_pts = 0;
  if (disk_writer* w = disk_writer::existing()) w->end_file_locked();
}

void set_record_fmp4_header(const uint8_t* data, size_t length) {
  varn::owned_copy_result copy = varn::make_owned_copy(data, length);
  if (!copy.ok) return;
  std::lock_guard<std::mutex> lock(header_mutex);
  fmp4_header = std::move(copy.buf);
  have_fmp4_header = true;
}

void forget_record_fmp4_header() {
  std::lock_guard<std::mutex> lock(header_mutex);
  fmp4_header = varn::shared_buffer{};
  have_fmp4_header = false;
}

uint64_t disk_writer::queued_bytes() {
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  return queued_bytes_;
}

bool disk_writer::queue_empty() {
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  return queue_.empty() && !writing_;
}

bool disk_writer::take(varn::shared_buffer& item) {
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  if (queue_.empty()) return false;
  item = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= item.size();
  writing_ = true;
  return true;
}

void disk_writer::run() {
  set_thread_name("disk.writer");
  button_ = watch_record_button();
  if (button_.fd < 0)
    log_info("record button: sampled at every record step (its line reports no changes: %s)", std::strerror(errno));
  while (run_) {
    varn::shared_buffer item;
    if (take(item)) {
      write_item(item);
      {
        std::lock_guard<std::recursive_mutex> lock(record_mutex());
        writing_ = false;
      }
      disk_writer_poll();
      continue;
    }
    std::chrono::steady_clock::time_point due = disk_writer_poll();
    // Nothing on a schedule: the writer sleeps until something gives it work.
    if (button_.fd >= 0 && recorder_idle()) due = std::chrono::steady_clock::time_point::max();
    sleep_until(due);
  }
  platform::gpio_watch_close(button_);
  unregister_thread(false);
}

void disk_writer::sleep_until(std::chrono::steady_clock::time_point due) {
  using clock = std::chrono::steady_clock;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (woken_ || !run_) {
      woken_ = false;
      return;
    }
    sleeping_ = true;
  }
  // Without its wake descriptor nothing can end the sleep early: the writer
  // looks for work at the record steps' pace.
  if (wake_fd_ < 0) due = std::min(due, clock::now() + std::chrono::milliseconds(50));
  timespec limit{};
  const bool forever = due == clock::time_point::max();
  if (!forever) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - clock::now()).count();
    if (ns < 0) ns = 0;
    limit.tv_sec = time_t(ns / 1000000000);
    limit.tv_nsec = long(ns % 1000000000);
  }
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {button_.fd, button_.events, 0}};
  if (::ppoll(fds, 2, forever ? nullptr : &limit, nullptr) > 0 && fds[1].revents != 0) {
    platform::gpio_watch_take(button_);
    record_button_moved();
  }
  std::lock_guard<std::mutex> lock(wake_mutex_);
  sleeping_ = false;
  woken_ = false;
  uint64_t count = 0;
  if (wake_fd_ >= 0) {
    ssize_t n = ::read(wake_fd_, &count, sizeof count);
    (void)n;
  }
}

void disk_writer::close_file() {
  if (fd_ < 0) return;
  platform::disk_close_file(fd_);
  fd_ = -1;
}

void disk_writer::drop_until_next_cut() {
  close_file();
  new_file_ = false;
}

// A write failed (disk full, medium error): this file ends here. The output
// is asked to cut at its next key frame so the recording goes on in a new
// file, and the space is looked at without waiting for the next check.
void disk_writer::write_error() {
  log_error("record write %s: %s", path_.c_str(), std::strerror(errno));
  drop_until_next_cut();
  {
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    record_state().record_file_start_pts = 0;
  }
  request_space_check();
}

void disk_writer::write_item(const varn::shared_buffer& item) {
  box_config& box = box_cfg();
  if (item.size() == 0) {
    // A closed recording may be deleted to make room: a start that waits
    // for room tries again.
    if (fd_ >= 0) allow_record_retry();
    close_file();
    new_file_ = true;
    log_info("close record file");
    if (recording_flag() == 0) remount_disk_ro();
    return;
  }
  if (new_file_) {
    bool mp4 = box.file_record_type == 9;
    varn::shared_buffer header;
    {
      std::lock_guard<std::mutex> lock(header_mutex);
      if (mp4 && !have_fmp4_header) return;  // nothing playable without the init segment yet
      header = fmp4_header;
    }
    new_file_ = false;
    // Never on the directory a lost disk left behind.
    if (record_state().disk_mount != 1) return;
    fd_ = create_record_file(std::time(nullptr), mp4, path_);
    if (fd_ < 0) {
      write_error();
      return;
    }
    if (mp4) {
      std::vector<uint8_t> head;
      timeline_.begin(header.data(), header.size(), head);
      if (platform::disk_write(fd_, head.data(), head.size()) != ssize_t(head.size())) {
        write_error();
        return;
      }
    }
  }
  if (fd_ < 0) return;
  // The queue's copy is the writer's own.
  if (box.file_record_type == 9) timeline_.fragment(item.payload->data, item.size());
  if (platform::disk_write(fd_, item.data(), item.size()) != ssize_t(item.size())) write_error();
}

// The writer is reached only while recording takes data, so no output that
// never records (nor one torn down at exit) makes the writer's thread.
void record_write_ts(int stream, const uint8_t* data, size_t length) {
  if (stream != 0 || box_cfg().file_record_type != 0) return;
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  if (recording_takes_data()) disk_writer::instance().enqueue(data, length);
}

void record_write_mp4(int stream, const uint8_t* data, size_t length, int kind) {
  if (stream != 0 || box_cfg().file_record_type != 9) return;
  if (kind == 3) {
    set_record_fmp4_header(data, length);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  if (recording_takes_data()) disk_writer::instance().enqueue(data, length);
}

void stop_recording() {
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  if (!record_type_active() || !recording_takes_data()) return;
  disk_writer::instance().queue_close_marker();
}

void start_disk_writer() {
  if (record_type_active()) disk_writer::instance();
}

void stop_recording_for_disk_loss() {
  {
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    if (recording_flag() == 1) log_info("record disk removed: recording stops");
    store_recording_flag(0);
  }
  if (disk_writer* w = disk_writer::existing()) w->drop_until_next_cut();
}

void close_record_file_for_unmount() {
  if (disk_writer* w = disk_writer::existing()) w->drop_until_next_cut();
}
