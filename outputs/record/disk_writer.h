// The recorder's queue and its "disk.writer" thread: the stream-0 output's
// container bytes are copied into the queue by the producer and written to
// the record file by the thread, which also runs the recorder's turns.
#pragma once
#include "core/buffer.h"
#include "outputs/record/mp4_file_timeline.h"
#include "platform/gpio_watch.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Hooks of the frame router (the thread that drives the stream-0 outputs).
void record_write_ts(int stream, const uint8_t* data, size_t length);
void record_write_mp4(int stream, const uint8_t* data, size_t length, int kind);

// Start-up: makes the writer and starts its thread when a record type is set.
void start_disk_writer();

// The stream-0 fragmented-MP4 output's init segment, which begins every MP4
// record file; forget is for tests.
void set_record_fmp4_header(const uint8_t* data, size_t length);
void forget_record_fmp4_header();

// The recorder's lock. It guards the queue and every change of the run-time
// record state that decides what may enter it (recording,
// record_file_start_pts, queue_overflow), so that a chunk is judged and
// queued in one step against a stop, a start or a cut made on another
// thread. Recursive: a cut holds it across its output's flush, whose bytes
// are queued under it. Held only for field changes and queue operations,
// never across disk work.
std::recursive_mutex& record_mutex();
// box_config::recording, readable by any thread without the lock; it changes
// only under record_mutex().
uint32_t recording_flag();
void store_recording_flag(uint32_t value);

// Main thread, once the cycle's outputs are closed: the record file ends with
// their containers, and the next cycle's first key picture begins a new one.
void end_record_file_with_cycle();

// Writer thread: a removed disk ends the recording (the file is closed and
// nothing more is written to it) but keeps the wish to record.
// While the input is lost and recordings leave it out. The outputs judge it
// at their cuts, so a file never ends inside a packet when the signal goes.
bool no_signal_holds_recording();
void stop_recording_for_disk_loss();
// Writer thread: closes the open record file before its disk is unmounted;
// data goes nowhere until the next cut.
void close_record_file_for_unmount();
// Any thread: the writer's next turn comes now (a request or a disk event
// waits for it); nothing when no writer was made.
void wake_disk_writer();

class disk_writer {
 public:
  // The process-wide writer, made and started on first use.
  static disk_writer& instance();
  // The writer when one was made, else null (never makes one).
  static disk_writer* existing();
  // Test builds only: stops and forgets the writer (the next use makes a new one).
  static void shutdown_for_tests();

  // Producer side: copies a chunk into the queue when recording takes it.
  void enqueue(const uint8_t* data, size_t length);
  // Producer or writer side: the close marker (ends the current file).
  void queue_close_marker();
  // Under record_mutex(): the close marker, whatever the recording's state,
  // when data went into the queue since the last one.
  void end_file_locked();
  // Under the recorder's lock: whatever comes next begins a new file.
  void begin_file_locked();
  uint64_t queued_bytes();
  // Nothing queued and nothing on its way to the disk.
  bool queue_empty();

  // Ends the thread (joined) and closes the file; at exit and in tests.
  void stop();
  // Any thread: ends the writer's sleep at once.
  void wake();

  // Writer thread only.
  void close_file();
  void drop_until_next_cut();
  bool file_open() const { return fd_ >= 0; }
  const std::string& file_path() const { return path_; }

  ~disk_writer();

 private:
  disk_writer();
  void run();
  void sleep_until(std::chrono::steady_clock::time_point due);
  void write_item(const varn::shared_buffer& item);
  bool take(varn::shared_buffer& item);
  void overflow_locked();
  void write_error();

  // queue_, queued_bytes_, writing_ and data_since_marker_ are guarded by record_mutex().
  std::deque<varn::shared_buffer> queue_;
  uint64_t queued_bytes_ = 0;
  bool writing_ = false;  // an item taken off the queue is being written
  bool data_since_marker_ = false;

  // Writer thread only.
  int fd_ = -1;
  std::string path_;
  bool new_file_ = true;
  mp4_file_timeline timeline_;  // of the open MP4 file

  std::atomic<bool> run_{true};
  // The writer sleeps in poll() until its next turn is due, if one is, until
  // wake() writes wake_fd_ (an eventfd) or until the record button's line
  // moves. woken_ keeps a wake that came while it was not asleep; wake_fd_ is
  // written only while it sleeps. Both under wake_mutex_.
  std::mutex wake_mutex_;
  int wake_fd_ = -1;
  bool woken_ = false;
  bool sleeping_ = false;
  platform::gpio_watch button_;  // writer thread only
  std::thread thread_;
};
