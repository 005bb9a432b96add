// The request record shared by the web API, the hot-plug monitor and the
// recorder's thread.
#include "outputs/record/record_requests.h"

#include "core/config/box_config.h"
#include "core/config/config_lock.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/recorder.h"

record_requests& requests() {
  // Never freed, so threads still running at process exit do not meet a destroyed object.
  static auto* r = new record_requests;
  return *r;
}

void post_record_request(int on) {
  // The value is stored before the flag, because record_step takes the flag first and then the
  // value; the other way round it could act on an old wish. Posts made before the next step merge,
  // and the last one wins.
  requests().record_request = on ? 1 : 0;
  requests().record_pending = true;
  wake_disk_writer();
}

void request_recording(int on) { post_record_request(on); }

void request_mount(int on) {
  requests().mount_request = on ? 1 : 0;
  requests().mount_pending = true;
  wake_disk_writer();
}

void recorder_settings_changed() { wake_disk_writer(); }

// Unlike the requests, events are queued one by one, so a quick remove and insert are both
// handled, in order.
void push_disk_event(int action, int type) {
  record_requests& r = requests();
  {
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.events.push_back(disk_event{action, type});
  }
  wake_disk_writer();
}

bool cycle_recording_set() {
  config_lock lock(config_mutex());
  return box_cfg().cycle_record != 0;
}

// Starts nothing itself: record_step still needs the wish to record and a disk.
void allow_record_retry() { requests().start_wait = wait_none; }

bool pop_disk_event(disk_event& event) {
  record_requests& r = requests();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  if (r.events.empty()) return false;
  event = r.events.front();
  r.events.pop_front();
  return true;
}

void reset_record_requests() {
  record_requests& r = requests();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  r.record_request = 0;
  r.record_pending = false;
  r.mount_request = 0;
  r.mount_pending = false;
  for (int& b : r.button_history) b = 0;
  r.start_wait = wait_none;
  // A zero time makes disk_writer_poll set up its first schedule again.
  r.next_record_step = {};
  r.next_space_step = {};
  r.events.clear();
}
