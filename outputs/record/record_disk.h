// The record disk at /tmp/disk/: mounting, read-only switching, space checks
// and the cycle deletion. Writer thread only, unless said.
#pragma once
#include <cstdint>

void mount_record_disk();
void ensure_disk_mounted();
// Closes the recorder's open file first: a disk is never unmounted under it.
void umount_record_disk();
void remount_disk_ro();
void remount_disk_rw();
void update_disk_space();
// 0 when there is room, nonzero when space is low.
int check_disk_free();
// Smallest disk recorded on, MiB.
constexpr uint32_t min_record_disk_mb = 900;
// Measures the disk: true when it is big enough and has room to record.
bool disk_has_room();
void check_disk_removed();
// Handles one queued hot-plug event.
void handle_disk_events();
// Deletes the oldest record files until more than limit bytes were freed;
// true when that much was freed. Only deletions that succeeded count; the
// file being written is never deleted.
bool cycle_delete_records(uint64_t limit);
// Tests: forget the measured sizes and the read-only mark.
void reset_record_disk();
