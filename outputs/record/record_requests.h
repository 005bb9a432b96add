// Requests to the recorder's thread: recording and mount wishes from the web
// API, disk events from the hot-plug monitor, the record button's history.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

struct disk_event {
  int action = 0;  // 1 insert, 0 remove
  int type = 0;    // 1 USB disk, 0 SD card
};

// What a refused start waits for before the recorder tries again.
enum record_wait : int {
  wait_none,   // nothing: the next turn may try
  wait_event,  // a disk event, a mount, a closed file or a drained queue
  wait_room,   // the same, or the space check finding room
};

struct record_requests {
  std::atomic<int> record_request{0};
  std::atomic<bool> record_pending{false};
  std::atomic<int> mount_request{0};
  std::atomic<bool> mount_pending{false};
  // Writer thread only.
  int button_history[3] = {0, 0, 0};  // oldest first
  int start_wait = wait_none;
  std::chrono::steady_clock::time_point next_record_step{};
  std::chrono::steady_clock::time_point next_space_step{};
  std::recursive_mutex mutex;  // guards events
  std::deque<disk_event> events;
  bool events_waiting() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return !events.empty();
  }
};

record_requests& requests();
// Any thread: post a record request (0 or 1).
void post_record_request(int on);
// Hot-plug monitor thread.
void push_disk_event(int action, int type);
// Writer thread: whether cycle recording is set. Read under the settings
// lock, which a setter holds while it writes the setting.
bool cycle_recording_set();
// Writer thread: something changed that may let a refused start succeed now;
// the next record step tries again.
void allow_record_retry();
// Writer thread: the oldest event; false when none is queued.
bool pop_disk_event(disk_event& event);
// Tests: back to the state at start-up.
void reset_record_requests();
