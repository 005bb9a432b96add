// Mounting the record disk, its read-only switching, space checks, cycle
// deletion, and the web's listings and deletions.
#include "outputs/record/record_disk.h"

#include "core/config/box_config.h"
#include "core/config/device_facts.h"
#include "core/config/group_config.h"
#include "core/log.h"
#include "core/text_util.h"
#include "core/xml_writer.h"
#include "outputs/cycle_steps.h"
#include "outputs/muxer_slot.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_files.h"
#include "outputs/record/record_requests.h"
#include "outputs/record/record_status.h"
#include "outputs/record/recorder.h"
#include "platform/command_runner.h"
#include "platform/disk.h"

#include <atomic>
#include <cstdio>

namespace {

// disk_present is one of the producer's tests (under the recorder's lock).
void set_disk_present(uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  record_state().disk_present = value;
}

const char* const disk_dir = "/tmp/disk/";
// 1 GiB, the least a cycle deletion must exceed before it counts as having made room.
constexpr uint64_t cycle_delete_limit = 1073741824;

// The mode last asked for through remount_disk_ro or remount_disk_rw. The deletions read it to
// decide whether the disk goes back to read-only when they are done.
std::atomic<int> disk_read_only{1};
std::atomic<uint32_t> total_mb{0};
std::atomic<uint32_t> free_mb{0};

struct candidate {
  const char* device;
  int is_usb;
};
// Tried in this order, and the first that mounts wins: USB before card, and a first partition
// before its whole device, which covers disks formatted without a partition table.
const candidate candidates[] = {
    {"/dev/sda1", 1},      {"/dev/sda", 1},      {"/dev/mmcblk0p1", 0},
    {"/dev/mmcblk0", 0},   {"/dev/mmcblk1p1", 0}, {"/dev/mmcblk1", 0},
};

// Tries vfat, then exfat, then the ntfs-3g helper, whose exit status 0 counts as mounted.
bool try_mount(const char* device) {
  if (platform::disk_mount(device, "vfat", disk_dir) == 0) return true;
  if (platform::disk_mount(device, "exfat", disk_dir) == 0) return true;
  char command[96];
  std::snprintf(command, sizeof command, "/tmp/ntfs-3g %s %s", device, disk_dir);
  return platform::run_command(command) == 0;
}

// The disk as measured now: false when it cannot be measured.
bool measure(uint64_t& total, uint64_t& available) {
  total = available = 0;
  bool ok = platform::disk_space(disk_dir, total, available);
  // Bytes become whole MiB, rounded down: 1073741824 >> 20 is 1024. Other threads read these two
  // atomics instead of measuring the disk themselves.
  total_mb = uint32_t(total >> 20);
  free_mb = uint32_t(available >> 20);
  return ok;
}

// Low space: with cycle recording, room is made by deleting the oldest files.
void settle_low_space() {
  // disk_full is cleared only when the deletion freed more than the limit; with 900 MiB of
  // deletable files they are all gone and the disk still counts as full.
  if (cycle_recording_set())
    record_state().disk_full = cycle_delete_records(cycle_delete_limit) ? 0 : 1;
  else
    record_state().disk_full = 1;
}

}  // namespace

// The state starts at the worst case and improves as steps succeed. No device node leaves
// disk_present at 0; a node that will not mount leaves it at 1 with mount_failed at 1, which is
// how refusal() tells the two apart.
void mount_record_disk() {
  set_disk_present(0);
  record_state().mount_failed = 1;
  record_state().disk_full = 1;
  bool any = false;
  for (const auto& c : candidates) any = any || platform::disk_node_exists(c.device);
  if (!any) return;
  set_disk_present(1);
  for (const auto& c : candidates) {
    if (!platform::disk_node_exists(c.device) || !try_mount(c.device)) continue;
    record_state().is_usb = uint32_t(c.is_usb);
    record_state().disk_mount = 1;
    record_state().mount_failed = 0;
    // The read-only switch comes before the measuring: a cycle deletion started by
    // update_disk_space then finds disk_read_only set, makes the disk writable for its work and
    // switches it back.
    remount_disk_ro();
    update_disk_space();
    return;
  }
}

void ensure_disk_mounted() {
  // goto_recording comes through here on each attempt, so disk_full is measured afresh before it
  // is judged. Nothing is mounted over a disk that is already in place.
  if (platform::disk_is_mount_point(disk_dir)) {
    record_state().disk_mount = 1;
    set_disk_present(1);
    update_disk_space();
  } else {
    mount_record_disk();
  }
}

void umount_record_disk() {
  close_record_file_for_unmount();
  // If the unmount fails the flags stay, because the disk is still mounted. While its device node
  // is missing, check_disk_removed tries again at later space steps.
  if (platform::disk_umount(disk_dir) != 0) return;
  record_state().disk_mount = 0;
  set_disk_present(0);
}

void remount_disk_ro() {
  platform::run_command("sync");
  platform::run_command("mount -o remount,ro /tmp/disk/");
  disk_read_only = 1;
}

void remount_disk_rw() {
  platform::run_command("mount -o remount,rw /tmp/disk/");
  disk_read_only = 0;
}

// The size test comes first, so a disk below min_record_disk_mb is marked full without losing
// files: 800 MiB in total with 700 free is full. On a bigger disk 300 MiB free is room, and 299
// leads to settle_low_space.
void update_disk_space() {
  uint64_t total = 0, available = 0;
  measure(total, available);
  if (total_mb < min_record_disk_mb)
    record_state().disk_full = 1;
  else if (free_mb > 299)
    record_state().disk_full = 0;
  else
    settle_low_space();
}

// Low space answers 1 even when the cycle deletion has just made room. space_step then posts a
// stop, and with cycle recording set record_step raises the wish to record again in the same step.
int check_disk_free() {
  uint64_t total = 0, available = 0;
  measure(total, available);
  if (free_mb > 299) return 0;
  settle_low_space();
  return 1;
}

// Leaves disk_full as it is and deletes nothing. The retry it allows measures again in
// ensure_disk_mounted, and that updates the flag.
bool disk_has_room() {
  uint64_t total = 0, available = 0;
  return measure(total, available) && total_mb >= min_record_disk_mb && free_mb > 299;
}

void check_disk_removed() {
  if (!platform::disk_is_mount_point(disk_dir)) return;
  // Looks for the whole-disk node, not the partition that was mounted: /dev/sda stands for either
  // USB candidate, and either mmcblk node keeps a card mounted.
  if (record_state().is_usb == 1) {
    if (platform::disk_node_exists("/dev/sda")) return;
  } else if (platform::disk_node_exists("/dev/mmcblk0") || platform::disk_node_exists("/dev/mmcblk1")) {
    return;
  }
  umount_record_disk();
}

void handle_disk_events() {
  disk_event e;
  // One event per call. disk_writer_poll returns the current time while more are queued, so the
  // rest follow in the next turns, in order.
  if (!pop_disk_event(e)) return;
  allow_record_retry();
  if (e.action == 1) {
    log_info("insert %d", e.type);
    ensure_disk_mounted();
    return;
  }
  log_info("remove %d", e.type);
  // Only the kind of disk in use matters: pulling a card (type 0) while recording to USB (is_usb
  // 1) changes nothing here.
  if (uint32_t(e.type) != record_state().is_usb) return;
  // The disk under the recording went away: the recording stops, but the
  // wish to record stays, so it resumes with a new file on the next disk.
  stop_recording_for_disk_loss();
  umount_record_disk();
  // Looks for another disk at once, for example a card still in its slot after the USB disk was
  // pulled.
  ensure_disk_mounted();
}

bool cycle_delete_records(uint64_t limit) {
  // Without a disk there is nothing to delete, and true keeps settle_low_space from calling it
  // full.
  if (!record_state().disk_present) return true;
  // The file being written stays: the recording goes on in it.
  std::string writing;
  if (disk_writer* w = disk_writer::existing(); w && w->file_open()) writing = w->file_path();
  // Deleting needs a writable disk; it goes back to read-only afterwards.
  bool was_read_only = disk_read_only == 1;
  if (was_read_only) remount_disk_rw();
  uint64_t freed = 0;
  // The list is oldest first and holds every name is_record_file_name accepts, including files the
  // recorder did not name.
  for (const record_file& f : list_record_files(disk_dir)) {
    std::string path = disk_dir + f.name;
    if (path == writing) continue;
    log_info("rm %s size:%ld Mbyte", path.c_str(), long(f.size / 1048576));
    if (platform::disk_unlink(path) != 0) continue;  // what stays on the disk frees nothing
    freed += uint64_t(f.size);
    // With the 1 GiB limit and files of 400 MiB, the sum goes 400, 800, 1200 and the loop stops
    // after the third. Exactly 1 GiB is not enough, here or in the result.
    if (freed > limit) break;
  }
  log_info("rm total size:%u Mbyte", unsigned(freed >> 20));
  // A disk that was writable on entry stays so, since a recording may be writing to it.
  if (was_read_only) remount_disk_ro();
  return freed > limit;
}

void reset_record_disk() {
  disk_read_only = 1;
  total_mb = 0;
  free_mb = 0;
}

void disk_init() {
  if (box_cfg().read_only_file_system) remount_root_ro();
  ensure_disk_mounted();
  start_disk_writer();
  stop_recording();
}

void start_record_disk() {
  start_usb_monitor();
  disk_init();
}

// ---- web entry points (the web server's dispatcher thread) --------------------

uint32_t disk_total_mb() { return total_mb; }
uint32_t disk_free_mb() { return free_mb; }

// Measures the given path now, unlike disk_free_mb, which repeats the last stored figure. A failed
// measurement answers 0, the same as a full disk.
int64_t disk_free_bytes(const std::string& path) {
  uint64_t total = 0, available = 0;
  if (!platform::disk_space(path, total, available)) return 0;
  return int64_t(available);
}

void remount_root_ro() {
  platform::run_command("sync");
  platform::run_command("mount -o remount,ro /");
}

void remount_root_rw() { platform::run_command("mount -o remount,rw /"); }

namespace {

void remount_back_if_read_only(bool was_read_only) {
  // Runs in both cases, so the deletions reach the disk even when it stays writable.
  platform::run_command("sync");
  if (!was_read_only) return;
  platform::run_command("sync");
  platform::run_command("mount -o remount,ro /tmp/disk/");
}

}  // namespace

void delete_all_records() {
  bool was_read_only = disk_read_only == 1;
  platform::run_command("mount -o remount,rw /tmp/disk/");
  for (const record_file& f : list_record_files(disk_dir)) {
    // Stricter than the cycle deletion: "holiday.mp4" stays here, but the cycle deletion may take
    // it.
    if (!is_recording_name(f.name)) continue;
    std::string path = disk_dir + f.name;
    if (platform::disk_unlink(path) == 0) log_info("rm %s", path.c_str());
  }
  remount_back_if_read_only(was_read_only);
}

bool delete_record_file(const std::string& name) {
  // The longest name the recorder gives has 23 characters: 15 for the time, 4 for "_999" and 4 for
  // ".mp4". The pattern has no place for "/", so an accepted name stays directly under disk_dir.
  if (name.size() > 30 || !is_recording_name(name)) return false;
  log_info("Deleting file: %s", name.c_str());
  bool was_read_only = disk_read_only == 1;
  platform::run_command("mount -o remount,rw /tmp/disk/");
  bool ok = platform::disk_unlink(disk_dir + name) == 0;
  remount_back_if_read_only(was_read_only);
  return ok;
}

std::string get_record_files_xml() {
  std::string ip = get_eth0_ip();
  // A name is whatever the disk holds: it is escaped wherever it is shown,
  // and inside its URL it is percent-encoded as well.
  xml_writer out;
  out.raw("<record_files>\r\n");
  for (const record_file& f : list_record_files(disk_dir)) {
    out.raw("<file>\r\n");
    out.put_string("name", f.name);
    out.raw("<size>" + std::to_string(f.size) + "</size>\r\n");
    out.put_string("time", format_file_time(f.mtime));
    out.put_string("url", "http://" + ip + ":9588/disk/" + percent_encoded(f.name));
    out.raw("</file>\r\n");
  }
  out.raw("</record_files>\r\n");
  return out.take();
}

void get_hls_mp4_cache_xml(xml_writer& out) {
  std::string prefix[config_stream_count];
  uint32_t count[config_stream_count] = {};
  uint64_t bytes[config_stream_count] = {};
  for (int i = 0; i < config_stream_count; ++i) {
    const std::string& uri = group_cfg().streams[i].http_hls_fmp4_uri;
    // The URI without its leading "/" and its ".m3u8".
    long n = long(uri.size()) - 6;
    // "/live0.m3u8" has 11 characters, so n is 5 and the prefix is "live0". A URI too short to
    // hold the ending, such as "/abc", loses only its first character.
    prefix[i] = uri.size() < 2 ? std::string() : (n < 0 ? uri.substr(1) : uri.substr(1, size_t(n)));
  }
  for (const record_file& f : list_record_files("/tmp/fmp4/")) {
    for (int i = 0; i < config_stream_count; ++i) {
      if (f.name.compare(0, prefix[i].size(), prefix[i]) != 0) continue;
      ++count[i];
      bytes[i] += uint64_t(f.size);
      // A file counts once, for the first stream whose prefix begins its name.
      break;
    }
  }
  out.raw("<hls_mp4_cache>\r\n");
  for (int i = 0; i < config_stream_count; ++i) {
    out.raw("<stream id='" + std::to_string(i) + "'>\r\n");
    out.put_uint("list_size", count[i]);
    out.raw("<cached_size>" + std::to_string(bytes[i]) + "</cached_size>\r\n");
    out.raw("</stream>\r\n");
  }
  out.raw("</hls_mp4_cache>\r\n");
}
