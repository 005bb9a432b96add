// The recorder's state machine, run in turns on the writer thread.
#include "outputs/record/record_control.h"

#include "capture/capture_control.h"
#include "core/config/box_config.h"
#include "core/config/config_lock.h"
#include "core/config/group_config.h"
#include "core/log.h"
#include "outputs/muxer_manager.h"
#include "outputs/muxer_slot.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_disk.h"
#include "outputs/record/record_panel.h"
#include "outputs/record/record_requests.h"
#include "outputs/record/record_status.h"
#include "outputs/record/recorder.h"

#include <algorithm>

namespace {

bool space_check_due = false;    // writer thread only
bool button_sample_due = false;  // writer thread only

// The close marker and the stop are one step under the recorder's lock: the
// producer queues nothing between them, and a cut never runs across them.
void stop_now() {
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  if (recording_flag() == 1) stop_recording();
  store_recording_flag(0);
}

// A TS file ends on a whole packet: the output hands on what its container
// holds, and the stop falls between two of its writes (a packet split over
// two chunks would otherwise be cut in half at the end of the file).
void stop_if_recording() {
  if (recording_flag() == 1 && box_cfg().file_record_type == 0)
    get_muxer_manager().slot(0, slot_ts).flush_then(stop_now);
  else
    stop_now();
}

// After an overflow the recording resumes by itself once the queue has been
// written out: the disk has caught up with the stream again.
void clear_drained_overflow() {
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  if (record_state().queue_overflow == 1 && disk_writer::instance().queue_empty()) {
    record_state().queue_overflow = 0;
    log_info("record queue drained");
    allow_record_retry();
  }
}

void record_step() {
  record_requests& r = requests();
  if (r.record_pending.exchange(false)) {
    int want = r.record_request.exchange(0);
    record_state().record = uint32_t(want);
    if (want == 1) {
      {
        std::lock_guard<std::recursive_mutex> lock(record_mutex());
        record_state().queue_overflow = 0;
      }
      if (record_state().disk_present == 1 && recording_flag() != 1) goto_recording();
    }
    if (want == 0 || record_state().disk_present != 1) stop_if_recording();
  }
  button_sample_due = false;
  int pressed = record_button_pressed();
  int* h = r.button_history;
  if (pressed != h[2]) {
    h[0] = h[1];
    h[1] = h[2];
    h[2] = pressed;
    if (h[0] == 0 && h[1] == 1 && h[2] == 0) {  // counted on release
      log_info("record_button %d", 0);
      record_state().record = record_state().record ? 0 : 1;
      if (record_state().record == 0) stop_if_recording();
      else if (record_state().disk_present == 1 && recording_flag() == 0) goto_recording();
    }
  }
  clear_drained_overflow();
  if (cycle_recording_set()) record_state().record = 1;
  int led = 0;
  if (record_state().record == 1 && record_state().disk_present == 1) {
    // A refused start is tried again only once something changed.
    if (recording_flag() != 1 && r.start_wait == wait_none) goto_recording();
    led = int(recording_flag());
  } else {
    stop_if_recording();
  }
  update_record_led(led);
}

void disk_step() {
  record_requests& r = requests();
  if (r.mount_pending.exchange(false)) {
    if (r.mount_request == 1) ensure_disk_mounted();
    else if (recording_flag() == 0) umount_record_disk();
    allow_record_retry();
  }
  handle_disk_events();
}

// A disk that went away is not a full disk: its free space is not judged, so
// the wish to record survives until a disk comes back. While a start waits
// for room the disk is only measured: nothing is deleted or remounted until
// the room is there.
void space_step() {
  check_disk_removed();
  if (record_state().disk_mount != 1) return;
  record_requests& r = requests();
  if (r.start_wait == wait_room) {
    if (disk_has_room()) allow_record_retry();
    return;
  }
  if (check_disk_free() != 0) post_record_request(0);
}

// Why the disk refuses a recording, for the log; null when it does not.
const char* refusal(uint32_t overflow) {
  if (record_state().disk_present != 1) return "no disk";
  if (record_state().mount_failed != 0) return "the disk does not mount";
  if (overflow != 0) return "the disk was too slow";
  if (record_state().disk_full == 0) return nullptr;
  return disk_total_mb() < min_record_disk_mb ? "the disk is too small" : "the disk is full";
}

}  // namespace

void request_space_check() { space_check_due = true; }

void record_button_moved() { button_sample_due = true; }

bool recorder_idle() {
  uint32_t overflow = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    overflow = record_state().queue_overflow;
  }
  record_requests& r = requests();
  return recording_flag() == 0 && record_state().record == 0 && overflow == 0 && !cycle_recording_set() &&
         !button_sample_due && r.button_history[2] == 0 && !space_check_due && !r.record_pending &&
         !r.mount_pending && !r.events_waiting();
}

void check_stream_open() {
  const box_config& box = box_cfg();
  stream_config& s0 = group_cfg().streams[0];
  // The frames' routing reads these switches while this thread sets them.
  if (box.file_record_type == 0 && s0.http_ts_enable == 0) {
    config_store_number(s0.http_ts_enable, 1u);
    log_info("disk ts check_stream_open");
    restart_streams();
  } else if (box.file_record_type == 9 && s0.http_fmp4_enable == 0) {
    config_store_number(s0.http_fmp4_enable, 1u);
    log_info("disk mp4 check_stream_open");
    restart_streams();
  }
}

void goto_recording() {
  check_stream_open();
  ensure_disk_mounted();
  uint32_t overflow = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    overflow = record_state().queue_overflow;
  }
  const char* why = refusal(overflow);
  // One line per attempt; a refused one names what recording waits for.
  const record_status& state = record_state();
  log_info("goto_recording %d %d %d %d%s%s", int(state.disk_present), int(state.mount_failed), int(state.disk_full),
           int(overflow), why ? ": recording waits, " : "", why ? why : "");
  if (!why) {
    requests().start_wait = wait_none;
    remount_disk_rw();
    std::lock_guard<std::recursive_mutex> lock(record_mutex());
    record_state().record_file_start_pts = 0;
    store_recording_flag(1);
  } else {
    bool room = record_state().disk_present == 1 && record_state().mount_failed == 0 && overflow == 0;
    requests().start_wait = room ? wait_room : wait_event;
    remount_disk_ro();
  }
}

// The turns keep their pace in time however often the writer comes round:
// it comes after every item written and, when idle, sleeps until the time
// returned here or until it is woken (a request, a disk event, queued data).
std::chrono::steady_clock::time_point disk_writer_poll() {
  using clock = std::chrono::steady_clock;
  constexpr auto record_every = std::chrono::milliseconds(50);
  constexpr auto space_every = std::chrono::seconds(3);
  record_requests& r = requests();
  clock::time_point now = clock::now();
  if (r.next_record_step == clock::time_point{}) {
    r.next_record_step = now + std::chrono::milliseconds(35);
    r.next_space_step = now + std::chrono::milliseconds(2800);
  }
  if (now >= r.next_record_step) {
    r.next_record_step = std::max(r.next_record_step + record_every, now);
    record_step();
  }
  if (r.mount_pending || r.events_waiting()) disk_step();
  if (now >= r.next_space_step || space_check_due) {
    if (now >= r.next_space_step) r.next_space_step = now + space_every;
    space_check_due = false;
    space_step();
  }
  // Another disk event or request waits: the next turn is due now.
  if (r.mount_pending || r.events_waiting()) return clock::now();
  return std::min(r.next_record_step, r.next_space_step);
}
