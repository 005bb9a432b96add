// Recording to the USB or SD disk at /tmp/disk/: what the web API, the front
// panel and start-up use. The recorder's own thread ("disk.writer") applies
// every request; these calls only post them, except where said.
#pragma once
#include <cstdint>
#include <string>

class xml_writer;

// Wish to stop (0) or start (1) recording; applied at the writer's next turn.
void request_recording(int on);
// Wish to unmount (0) or mount (1) the record disk; an unmount is refused
// while recording.
void request_mount(int on);
// The recorder's settings (cycle recording) may have changed: the writer,
// which may sleep while nothing is recorded, takes a turn to follow them.
void recorder_settings_changed();

// Web thread: delete every recording, or one by its plain file name. A name
// that is not a recording's (eight digits, "_", six digits, an optional
// "_<n>", ".ts" or ".mp4") is refused. true when the file was deleted.
void delete_all_records();
bool delete_record_file(const std::string& name);

// The /get_record_files body, oldest first.
std::string get_record_files_xml();
// The <hls_mp4_cache> element of the status reply: files and bytes per
// stream in /tmp/fmp4/.
void get_hls_mp4_cache_xml(xml_writer& out);

// Last measured size and free space of the record disk, MiB.
uint32_t disk_total_mb();
uint32_t disk_free_mb();
// Bytes available on the file system holding path; 0 when unknown.
int64_t disk_free_bytes(const std::string& path);

// The root file system's read-only switch.
void remount_root_ro();
void remount_root_rw();
