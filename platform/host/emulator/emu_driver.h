// The emulated video driver: states, memory partitions, the frame-descriptor
// queue, stream information, stop, raw encode and overlay insert, plus the
// in-process control API that tests and the control socket use.
#pragma once
#include "platform/host/emulator/emu_encoder.h"
#include "platform/host/emulator/emu_ring.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace emu {

class stream_worker;

// The input as the resource file and the control socket describe it.
struct input_layout {
  int width = 1920;
  int height = 1080;
  int fps = 60;
  bool raw_yuv = false;  // encoding from raw frames enabled (no-signal feed)
  int active_source = 1;
};

// One queued or handed-out frame descriptor.
struct frame_desc {
  uint32_t seq = 0;
  uint32_t stream = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t size = 0;
  uint8_t slice_id = 0;
  uint8_t slice_num = 1;
  uint8_t tiles = 0x04;  // tile id 0 of 1 tile
  uint64_t pts = 0;
  uint64_t offset = 0;  // from the start of the bitstream buffer
  uint64_t stamp_us = 0;  // the hand-off stamp of a stamped picture's first piece
  uint64_t stamp_pos = 0;  // where in the ring that stamp goes (cumulative position + 1; 0 = none)
};

// One overlay area as the last insert request laid it out.
struct overlay_area {
  uint16_t x = 0, y = 0, width = 0, pitch = 0, height = 0;
  uint64_t clut_offset = 0;  // 256 x {Cr, Cb, Y, alpha}
  uint64_t data_offset = 0;  // one byte per pixel, an index into the table
};

struct driver_counters {
  uint64_t delivered = 0;  // descriptors handed out
  uint64_t released = 0;
  uint64_t dropped = 0;    // pictures refused for lack of ring or queue space
  uint64_t flushed = 0;
  uint64_t raw_frames = 0;
  uint64_t overlay_inserts = 0;
  uint32_t queued = 0;
  uint32_t outstanding = 0;  // handed out, not yet released
};

class driver {
 public:
  static driver& instance();

  // ---- the port (platform/iav.h) ------------------------------------------
  int open_node(const char* node);
  int close_node(int fd);
  int request(int fd, uint32_t code, void* block);
  int request_value(int fd, uint32_t code, unsigned long value);
  void* map(int fd, size_t length, bool writable, uint64_t phys_addr);

  // ---- what test_encode asks for ------------------------------------------
  // Re-initialises the pipeline: every stream stops, queued frames are
  // dropped, the driver goes to preview.
  void configure_pipeline(const input_layout& layout);
  bool configure_stream(int id, const stream_format& format, std::string& err);
  bool start_stream(int id, std::string& err);
  void stop_stream(int id);
  stream_format stream_setup(int id);
  input_layout layout();

  // ---- encoder workers --------------------------------------------------------
  // Writes a picture's pieces into the ring and queues one descriptor per
  // piece, all or nothing; false when the ring or the queue is full. The
  // pictures the streams make of one captured picture are handed out
  // together: the first of them waits a moment for the others.
  bool publish(int stream, uint32_t type, const encoded_picture& picture, uint64_t pts);

  // Areas shown on a stream (empty when insertion is off) and a version that
  // changes with every insert request; the bytes stay in overlay_memory().
  uint32_t overlay_areas(int stream, std::vector<overlay_area>& areas);
  const uint8_t* overlay_memory() const { return overlay_.data(); }

  // The last raw picture handed in (NV16 in user memory: luma rows of `pitch`
  // bytes, then as many interleaved CbCr rows); false until one arrives in a
  // pipeline set up for raw input.
  struct raw_picture {
    uint64_t offset = 0;
    int pitch = 0;
    int height = 0;
  };
  bool raw_source(raw_picture& picture);
  const uint8_t* user_memory() const { return usr_.data(); }

  // ---- emulated input (control socket, tests) ---------------------------------
  void set_signal(bool present);
  bool signal();
  // The input's own frame rate (the capture interrupts follow it).
  void set_input_rate(int fps);
  void set_frozen(bool frozen);
  bool frozen();
  // Capture-interrupt count: moves at the input rate while the signal is there.
  uint32_t vcap_irq_count();
  // The input's frame grid that every stream of a pipeline encodes on: the
  // steady time and 90 kHz time of its first instant. A SoC encodes all its
  // streams from the same captured pictures, so streams of one rate hand out
  // their pictures at the same instants with the same times.
  void frame_grid(std::chrono::steady_clock::time_point& start, uint64_t& start_pts);

  // ---- tests: scripted driver -------------------------------------------------
  // Stops every worker and starts over with fresh partitions (ring length in
  // bytes, rounded to whole pages) and no queued descriptors.
  void reset(size_t bsb_length = 8u << 20);
  void set_stream_state(int id, uint32_t state);
  void set_slice_selector(int id, uint8_t selector);
  void set_buffer_info(uint32_t drop_count, bool dual_bsb);
  // Queues a scripted descriptor; data (when given) is written into the ring at
  // `offset` (wrapping), offset -1 = at the ring's write position.
  void push_descriptor(frame_desc desc, const void* data, int64_t offset = -1);
  // The next `count` requests with this code fail with err.
  void fail_request(uint32_t code, int err, int count = 1);
  void fail_open(int err, int count = 1);
  driver_counters counters();
  uint32_t state();
  size_t bsb_length();
  uint64_t last_released_seq();

 private:
  driver();
  int handle(uint32_t code, void* block, std::unique_lock<std::mutex>& lock);
  int query_desc(void* block, std::unique_lock<std::mutex>& lock);
  int release_desc(void* frame);
  void flush_queue();
  // Moves the held descriptors to the queue, stamping stamped pictures now.
  void release_held();
  // Drops what is held, and wakes the worker waiting to release it.
  void drop_held();
  // Empties a list of unread descriptors and frees their ring space.
  void give_back(std::deque<frame_desc>& descs);
  void stop_worker(int id, std::unique_lock<std::mutex>& lock);
  void update_state();
  void write_ring(uint64_t offset, const void* data, size_t size);
  void trim_live();
  // Whether the box takes this piece as a picture's first (its frame-start
  // rule for the stream's slice selector).
  bool starts_picture(const frame_desc& d) const;

  struct stream_slot {
    stream_format format;
    bool configured = false;
    uint32_t state = 0;
    uint8_t selector = 0;
    std::unique_ptr<stream_worker> worker;
  };
  struct live_piece {
    uint32_t seq;
    uint64_t start;  // cumulative ring position
    uint64_t end;
    bool released;
  };

  std::mutex mutex_;
  std::condition_variable queue_ready_;
  uint32_t state_ = 0;
  input_layout layout_;
  stream_slot streams_[13];
  memfd_partition bsb_, usr_, overlay_;
  uint64_t write_pos_ = 0;  // cumulative bytes written to the ring
  std::deque<frame_desc> queue_;
  // Published but not yet handed out: the pictures of one instant.
  std::deque<frame_desc> held_;
  uint64_t held_batch_ = 0;
  std::condition_variable held_dropped_;
  std::deque<live_piece> live_;
  std::map<uint32_t, frame_desc> handed_out_;
  uint32_t next_seq_ = 1;
  uint32_t drop_count_report_ = 0;
  bool dual_bsb_ = false;
  driver_counters counters_;
  uint64_t last_released_ = 0;
  std::map<uint32_t, std::pair<int, int>> failures_;  // code -> (errno, count)
  std::pair<int, int> open_failure_{0, 0};
  std::map<int, bool> open_fds_;
  int next_fd_ = 1000;
  struct overlay_slot {
    uint32_t version = 0;
    std::vector<overlay_area> areas;
  };
  overlay_slot overlays_[4];
  raw_picture raw_;
  bool raw_valid_ = false;
  int set_overlay(const void* record);
  bool signal_ = true;
  int input_fps_ = 60;
  bool frozen_ = false;
  uint32_t vcap_count_ = 0;
  int64_t vcap_last_us_ = 0;
  int64_t vcap_rem_ = 0;
  bool grid_set_ = false;
  std::chrono::steady_clock::time_point grid_start_;
  uint64_t grid_pts_ = 0;
  uint64_t open_stamp_ = 0;  // the stamped picture the box is assembling
  uint64_t last_stamp_us_ = 0;
};

// Registers the command rules (test_encode, the interrupt counter) and writes
// the board's resource templates into the root when they are missing.
void install_command_rules();
void install_board_files();

}  // namespace emu
