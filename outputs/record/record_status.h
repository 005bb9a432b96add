// What the recorder and its disk are doing now. This is run-time state, kept
// apart from the settings record: the settings are copied whole under the
// settings lock by the setters, and the recorder's threads, the muxers and
// the web routes write these fields as things happen, so each is atomic.
#pragma once
#include <atomic>
#include <cstdint>

struct record_status {
  std::atomic<uint32_t> disk_present{0};    // a record disk is plugged in
  std::atomic<uint32_t> disk_mount{0};      // it is mounted at /tmp/disk/
  std::atomic<uint32_t> mount_failed{0};    // it would not mount (unformatted)
  std::atomic<uint32_t> disk_full{0};       // no room, and none could be made
  std::atomic<uint32_t> is_usb{1};          // the disk is a USB disk, else an SD card
  std::atomic<uint32_t> queue_overflow{0};  // the writer fell behind; chunks are dropped
  std::atomic<uint32_t> record{0};          // the wish to record
  std::atomic<uint32_t> recording{0};       // a file is being written
  std::atomic<uint32_t> record_pause{0};    // chunks are held back from the file
  // Presentation time of the first picture of the file being written; 0
  // until a key picture opened it.
  std::atomic<int64_t> record_file_start_pts{0};
};

record_status& record_state();
