// The emulated video driver: request handling, ring and descriptor queue.
#include "platform/host/emulator/emu_driver.h"

#include "platform/clock.h"
#include "platform/host/emulator/emu_stamp.h"
#include "platform/host/emulator/emu_worker.h"
#include "platform/hwtimer.h"
#include "platform/iav.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/mman.h>

namespace emu {
namespace {

using namespace platform;
namespace ib = platform::iav_block;

// Fake physical addresses: the mapping offset names the partition.
constexpr uint64_t bsb_phys = 0x20000000, usr_phys = 0x30000000, overlay_phys = 0x40000000;
// User memory holds the six raw-picture slots of the no-signal feed (1080p NV16).
constexpr size_t usr_length = 32u << 20, overlay_length = 4u << 20;
// Limit on the descriptors in queue_ and held_ together. publish drops a whole picture rather than
// pass it.
constexpr size_t max_queue = 512;
// How long the first picture of an instant waits for the other streams'
// pictures of it: their workers wake on the same grid instant, so this only
// needs to cover their spread.
constexpr auto instant_hold = std::chrono::milliseconds(5);

}  // namespace

driver& driver::instance() {
  static driver* d = new driver;  // lives for the process; workers may outlive static destruction
  return *d;
}

driver::driver() {
  bsb_.create("emu-bsb", 8u << 20, true);
  usr_.create("emu-usr", usr_length, false);
  overlay_.create("emu-overlay", overlay_length, false);
  // Interrupts are counted from here, not from the zero of the clock.
  vcap_last_us_ = platform::clock().monotonic_us();
}

// ---- port -----------------------------------------------------------------

int driver::open_node(const char* node) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failure planned by fail_open comes before the check of the name, so it also uses up a count
  // on an unknown node.
  if (open_failure_.second > 0) {
    --open_failure_.second;
    errno = open_failure_.first;
    return -1;
  }
  if (!node || (std::strcmp(node, "/dev/iav") != 0 && std::strcmp(node, "/dev/ucode") != 0)) {
    errno = ENOENT;
    return -1;
  }
  // These numbers are the driver's own, not descriptors of the kernel, so they work only with this
  // class's calls.
  int fd = next_fd_++;
  open_fds_[fd] = true;
  return fd;
}

// Only the number is forgotten; streams keep encoding and queued descriptors stay.
int driver::close_node(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_fds_.erase(fd)) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

// The checks run in a fixed order: unknown fd, planned failure, null block. The lock is a
// unique_lock because query_desc gives it up while it waits.
int driver::request(int fd, uint32_t code, void* block) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!open_fds_.count(fd)) {
    errno = EBADF;
    return -1;
  }
  auto f = failures_.find(code);
  if (f != failures_.end() && f->second.second > 0) {
    int err = f->second.first;
    // The entry goes away with its last failure: with a count of 2, two requests fail and the
    // third reaches handle().
    if (--f->second.second == 0) failures_.erase(f);
    errno = err;
    return -1;
  }
  if (!block) {
    errno = EFAULT;
    return -1;
  }
  return handle(code, block, lock);
}

// Serves the requests whose argument is a plain number instead of a block, with the same fd check
// and planned failures as request().
int driver::request_value(int fd, uint32_t code, unsigned long value) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!open_fds_.count(fd)) {
    errno = EBADF;
    return -1;
  }
  auto f = failures_.find(code);
  if (f != failures_.end() && f->second.second > 0) {
    int err = f->second.first;
    if (--f->second.second == 0) failures_.erase(f);
    errno = err;
    return -1;
  }
  switch (code) {
    case IAV_IOC_STOP_ENCODE:
      // The value is a bit mask of streams: 0x5 stops streams 0 and 2.
      for (int i = 0; i < 9; ++i)
        if (value & (1ul << i)) {
          stop_worker(i, lock);
          // A stream marked by set_stream_state encodes without a worker; for it stop_worker does
          // nothing and only the state changes.
          if (streams_[i].state == iav_stream_encoding) streams_[i].state = iav_stream_ready;
        }
      update_state();
      return 0;
    case IAV_IOC_FLUSH_FRAMEDESC:
      flush_queue();
      return 0;
    // Nothing is left to wait for, as IAV_IOC_SET_RAW_ENCODE finishes within its own call.
    case IAV_IOC_WAIT_RAW_ENCODE:
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

// Follows mmap's convention: MAP_FAILED with errno set on failure. The address must be exactly one
// that IAV_IOC_QUERY_MEMBLOCK reports. With the constructor's 8 MiB bitstream buffer, a client has
// to ask for 16 MiB, read-only.
void* driver::map(int fd, size_t length, bool writable, uint64_t phys_addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_fds_.count(fd)) {
    errno = EBADF;
    return MAP_FAILED;
  }
  memfd_partition* part = phys_addr == bsb_phys ? &bsb_ : phys_addr == usr_phys ? &usr_ : phys_addr == overlay_phys ? &overlay_ : nullptr;
  if (!part) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // The bitstream buffer is read-only for clients and mapped over exactly
  // twice its length.
  if (part == &bsb_ && (writable || length != 2 * bsb_.length())) {
    errno = writable ? EACCES : EINVAL;
    return MAP_FAILED;
  }
  if (part != &bsb_ && (length == 0 || length > part->length())) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* p = part->map_view(writable);
  return p ? p : MAP_FAILED;
}

// Runs with mutex_ held and reads and writes the block's fields at the offsets named in ib. The
// lock is passed on to query_desc alone, the one request that can wait.
int driver::handle(uint32_t code, void* block, std::unique_lock<std::mutex>& lock) {
  switch (code) {
    case IAV_IOC_QUERY_MEMBLOCK: {
      uint32_t id = get_u32(block, ib::memblock_id);
      const memfd_partition* part = id == IAV_PART_BSB ? &bsb_ : id == IAV_PART_USR ? &usr_ : id == IAV_PART_OVERLAY ? &overlay_ : nullptr;
      if (get_u32(block, ib::memblock_query) != 0 || !part) {
        errno = EINVAL;
        return -1;
      }
      uint64_t phys = id == IAV_PART_BSB ? bsb_phys : id == IAV_PART_USR ? usr_phys : overlay_phys;
      // A partition without memory reports address 0, so the client does not get an address it
      // cannot map.
      put_u64(block, ib::memblock_addr, part->length() ? phys : 0);
      put_u64(block, ib::memblock_length, part->length());
      return 0;
    }
    case IAV_IOC_QUERY_INFO: {
      uint32_t item = get_u32(block, ib::info_item);
      if (item == iav_info_buffer) {
        put_u32(block, ib::info_drop_count, drop_count_report_);
        put_u32(block, ib::info_dual_bsb, dual_bsb_ ? 1 : 0);
        return 0;
      }
      if (item == iav_info_stream) {
        uint32_t id = get_u32(block, ib::info_stream_id);
        // States exist for 13 streams, though only the first 9 can be configured and started here.
        if (id >= 13) {
          errno = EINVAL;
          return -1;
        }
        put_u32(block, ib::info_stream_state, streams_[id].state);
        return 0;
      }
      errno = EINVAL;
      return -1;
    }
    case IAV_IOC_QUERY_DESC:
      return query_desc(block, lock);
    case IAV_IOC_RELEASE_FRAMEDESC:
      return release_desc(block);
    case IAV_IOC_QUERY_STREAM_CFG: {
      uint32_t id = get_u32(block, ib::stream_cfg_id);
      uint32_t item = get_u32(block, ib::stream_cfg_item);
      if (id >= 9 || (item != iav_stream_cfg_h264_slice && item != iav_stream_cfg_h265_slice)) {
        errno = EINVAL;
        return -1;
      }
      put_u8(block, ib::stream_cfg_selector, streams_[id].selector);
      return 0;
    }
    case IAV_IOC_GET_IAV_STATE:
      put_u32(block, 0, state_);
      return 0;
    case IAV_IOC_GET_SYSTEM_RESOURCE:
      // Reported for the same layouts in which IAV_IOC_SET_RAW_ENCODE is accepted.
      put_u32(block, ib::resource_flags, layout_.raw_yuv ? 0x4000 : 0);
      return 0;
    case IAV_IOC_SET_RAW_ENCODE: {
      uint64_t off = get_u64(block, ib::raw_encode_offset);
      uint32_t bytes = get_u32(block, ib::raw_encode_bytes);
      uint16_t pitch = get_u16(block, ib::raw_encode_pitch);
      if ((state_ != iav_state_preview && state_ != iav_state_encoding) || !layout_.raw_yuv) {
        errno = EPERM;
        return -1;
      }
      // Two planes (luma, interleaved CbCr) of pitch x height bytes each.
      if (pitch == 0 || bytes % (2u * pitch) != 0 || off + bytes > usr_.length()) {
        errno = EINVAL;
        return -1;
      }
      // The height follows from the size: 4147200 bytes at pitch 1920 give 4147200 / 3840 = 1080
      // rows. Zero bytes pass the checks above but give height 0, which leaves raw_valid_ false,
      // so workers get no raw picture.
      raw_ = raw_picture{off, pitch, int(bytes / (2u * pitch))};
      raw_valid_ = raw_.height > 0;
      ++counters_.raw_frames;
      return 0;
    }
    case IAV_IOC_SET_OVERLAY_INSERT:
      return set_overlay(block);
    default:
      errno = ENOTTY;
      return -1;
  }
}

// The insert record: stream id, flags (bit 0 = insertion on), then 16 areas of
// 32 bytes. Every enabled area must lie inside the overlay partition and the
// stream's picture, as the SoC requires.
int driver::set_overlay(const void* record) {
  // The new areas are collected aside and replace the old ones only after all of them pass, so a
  // refused record leaves the current overlay as it was.
  if (state_ != iav_state_preview && state_ != iav_state_encoding) {
    errno = EPERM;
    return -1;
  }
  uint32_t stream = get_u32(record, ib::overlay_stream_id);
  if (stream > 3) {
    errno = EINVAL;
    return -1;
  }
  bool on = (get_u8(record, ib::overlay_flags) & 1) != 0;
  const stream_format& f = streams_[stream].format;
  std::vector<overlay_area> areas;
  // With insertion off the loop does not run, and the empty list below clears the stream's
  // overlay.
  for (size_t i = 0; i < 16 && on; ++i) {
    const uint8_t* a = static_cast<const uint8_t*>(record) + 8 + 32 * i;
    // Areas without their enable bit are skipped before any check, so their other fields may hold
    // anything.
    if (!(get_u16(a, 0) & 1)) continue;
    overlay_area area;
    area.x = get_u16(a, 2);
    area.y = get_u16(a, 4);
    area.width = get_u16(a, 6);
    area.pitch = get_u16(a, 8);
    area.height = get_u16(a, 10);
    area.clut_offset = get_u64(a, 16);
    area.data_offset = get_u64(a, 24);
    // What the SoC reads: height rows at pitch, width bytes of the last one
    // (a scrolling window starts inside its bitmap and ends short of it).
    uint64_t size = uint64_t(area.pitch) * area.height;
    // With pitch 128, width 100 and height 10, the size is 1280 but the reach only 128 * 9 + 100 =
    // 1252, so a window that ends 28 bytes short of a full last row still fits.
    uint64_t reach = area.height ? uint64_t(area.pitch) * (area.height - 1) + area.width : 0;
    // The colour table needs 1024 bytes from its offset. A stream without a size yet has width 0,
    // and its picture bounds are then not checked.
    bool fits = area.pitch >= area.width && area.clut_offset + 1024 <= overlay_.length() &&
                area.data_offset + reach <= overlay_.length() && get_u32(a, 12) >= size &&
                (f.width == 0 || (area.x + area.width <= f.width && area.y + area.height <= f.height));
    if (!fits) {
      errno = EINVAL;
      return -1;
    }
    areas.push_back(area);
  }
  overlays_[stream].areas = std::move(areas);
  // Lets a reader of overlay_areas tell a new set of areas from the one it already has.
  ++overlays_[stream].version;
  ++counters_.overlay_inserts;
  return 0;
}

// Copies the description of the latest raw picture, not its pixels. On false the argument is left
// untouched.
bool driver::raw_source(raw_picture& picture) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!raw_valid_ || !layout_.raw_yuv) return false;
  picture = raw_;
  return true;
}

// Returns the version along with a copy of the areas. A stream outside 0 to 3 gets an empty list
// and version 0, the same as a stream with no insert since the last reset.
uint32_t driver::overlay_areas(int stream, std::vector<overlay_area>& areas) {
  std::lock_guard<std::mutex> lock(mutex_);
  areas.clear();
  if (stream < 0 || stream > 3) return 0;
  areas = overlays_[stream].areas;
  return overlays_[stream].version;
}

// Takes the oldest matching descriptor from the queue and records it as handed out until
// release_desc. Its bytes in the ring stay reserved meanwhile.
int driver::query_desc(void* block, std::unique_lock<std::mutex>& lock) {
  if (get_u32(block, ib::desc_query) != 0) {
    errno = EINVAL;
    return -1;
  }
  uint32_t wait_ms = get_u32(block, ib::desc_wait_ms);
  // 0xffffffff accepts any stream; another value skips over other streams' descriptors and leaves
  // them in order.
  uint32_t want = get_u32(block, ib::desc_want_stream);
  auto ready = [&] {
    for (const auto& d : queue_)
      if (want == 0xffffffffu || d.stream == want) return true;
    return false;
  };
  // wait_for gives up mutex_ while waiting, so workers can publish. A wait of 0 ms is a plain poll
  // that fails with EAGAIN on an empty queue.
  if (!queue_ready_.wait_for(lock, std::chrono::milliseconds(wait_ms), ready)) {
    errno = EAGAIN;
    return -1;
  }
  // The predicate has just held under this lock, so a match exists and the search below stops
  // before the end.
  auto it = queue_.begin();
  while (want != 0xffffffffu && it->stream != want) ++it;
  frame_desc d = *it;
  queue_.erase(it);
  handed_out_[d.seq] = d;
  // The box delivers the picture it was assembling as it takes this piece.
  if (starts_picture(d)) {
    // A picture's entry is noted when the next picture's first piece is taken. An open_stamp_ of 0
    // means the previous picture had no stamp or there was none.
    if (open_stamp_) note_picture_entry(open_stamp_, stamp_clock_us());
    open_stamp_ = d.stamp_us;
  }
  ++counters_.delivered;
  put_u32(block, ib::desc_stream_id, d.stream);
  put_u32(block, ib::desc_stream_type, d.type);
  put_u32(block, ib::desc_flags, d.flags);
  put_u32(block, ib::desc_frame_num, d.seq);
  put_u32(block, ib::desc_size_field, d.size);
  put_u8(block, ib::desc_slice_id, d.slice_id);
  put_u8(block, ib::desc_slice_num, d.slice_num);
  put_u8(block, ib::desc_tiles, d.tiles);
  put_u64(block, ib::desc_pts, d.pts);
  put_u64(block, ib::desc_offset, d.offset);
  return 0;
}

int driver::release_desc(void* frame) {
  // The caller passes the descriptor as returned: the block from offset 8.
  uint32_t seq = get_u32(frame, ib::desc_frame_num - ib::desc_frame);
  // A sequence number that was not handed out, or was released already, gives EINVAL.
  auto it = handed_out_.find(seq);
  if (it == handed_out_.end()) {
    errno = EINVAL;
    return -1;
  }
  handed_out_.erase(it);
  // Descriptors from push_descriptor have no entry in live_, so releasing one frees no ring space.
  for (auto& p : live_)
    if (p.seq == seq) p.released = true;
  trim_live();
  ++counters_.released;
  last_released_ = seq;
  return 0;
}

// Gives up what the client has not taken yet. Descriptors already handed out keep their ring space
// until they are released. Held pictures are dropped too, but the flushed counter covers only the
// queue.
void driver::flush_queue() {
  counters_.flushed += queue_.size();
  give_back(queue_);
  drop_held();
  drop_count_report_ = 0;
}

// Marks the ring space of descriptors that will not reach the client as released, then empties the
// list.
void driver::give_back(std::deque<frame_desc>& descs) {
  for (const auto& d : descs)
    for (auto& p : live_)
      if (p.seq == d.seq) p.released = true;
  descs.clear();
  trim_live();
}

bool driver::starts_picture(const frame_desc& d) const {
  // The bound keeps a pushed descriptor with a large stream number from indexing past the slots.
  uint8_t selector = d.stream < 13 ? streams_[d.stream].selector : 0;
  return iav_piece_starts_picture(d.type, selector, d.slice_id, d.slice_num, d.tiles);
}

// Ring space comes free only from the oldest piece on. If pieces 1, 2 and 3 are live and 2 is
// released first, nothing is freed; releasing 1 then frees both.
void driver::trim_live() {
  while (!live_.empty() && live_.front().released) live_.pop_front();
}

// Takes a running position or a plain offset, as both are reduced to the ring's length. The size
// must not exceed that length.
void driver::write_ring(uint64_t offset, const void* data, size_t size) {
  // The emulator's own view is doubled too, so a wrapping write is one copy.
  std::memcpy(bsb_.data() + (offset % bsb_.length()), data, size);
}

// Called by the workers with a finished picture. It is taken whole or dropped whole, so the client
// does not see part of one. The first picture of an instant waits here to gather the others; the
// rest add to held_ and return at once.
bool driver::publish(int stream, uint32_t type, const encoded_picture& picture, uint64_t pts) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stream < 0 || stream >= 9 || streams_[stream].state != iav_stream_encoding) return false;
  size_t total = 0;
  for (const auto& p : picture.pieces) total += p.size();
  // write_pos_ and the live ranges count up without wrapping, so a plain difference gives the
  // bytes in use.
  uint64_t oldest = live_.empty() ? write_pos_ : live_.front().start;
  size_t ring = bsb_.length();
  // With a ring of 8388608 bytes, write_pos_ 10000000 and the oldest live byte at 4000000, 6000000
  // are in use; a picture of 3000000 would bring that to 9000000 and is dropped.
  if (total > ring || write_pos_ + total - oldest > ring ||
      queue_.size() + held_.size() + picture.pieces.size() > max_queue) {
    ++counters_.dropped;
    // The count a client reads through IAV_IOC_QUERY_INFO; a flush sets it back to 0, while the
    // counter above runs on.
    ++drop_count_report_;
    return false;
  }
  // Must be read before this picture's own pieces go into held_.
  const bool first_of_instant = held_.empty();
  uint8_t n = uint8_t(picture.pieces.size());
  for (uint8_t i = 0; i < n; ++i) {
    const auto& piece = picture.pieces[i];
    frame_desc d;
    d.seq = next_seq_++;
    d.stream = uint32_t(stream);
    d.type = type;
    d.flags = picture.key ? 1 : 2;
    d.size = uint32_t(piece.size());
    d.slice_id = i;
    d.slice_num = n;
    d.pts = pts;
    d.offset = write_pos_ % ring;
    write_ring(write_pos_, piece.data(), piece.size());
    // The hand-off stamp goes in when the box can first see the picture.
    if (i == 0 && picture.stamp_at != encoded_picture::no_stamp && picture.stamp_at + stamp_bytes <= piece.size())
      d.stamp_pos = write_pos_ + picture.stamp_at + 1;
    // Reserves the range from the start up to, but not including, the end until the descriptor is
    // released or given back.
    live_.push_back({d.seq, write_pos_, write_pos_ + piece.size(), false});
    write_pos_ += piece.size();
    held_.push_back(d);
  }
  if (!first_of_instant) return true;
  // The others join what this picture holds; a flush, a new set-up or a
  // reset drops it.
  const uint64_t batch = ++held_batch_;
  // The wait releases mutex_, which is what lets the other workers add their pictures. An
  // unchanged batch number afterwards means the held pictures are still there to release.
  held_dropped_.wait_for(lock, instant_hold, [&] { return held_batch_ != batch; });
  if (held_batch_ == batch) release_held();
  return true;
}

// Moves the held pictures to the client's queue in one step under mutex_. Stamps are written
// before a descriptor is queued, so the client does not get a piece whose stamp is still missing.
void driver::release_held() {
  if (held_.empty()) return;
  const uint64_t now = uint64_t(stamp_clock_us());
  for (frame_desc& d : held_) {
    // stamp_pos is stored one higher than the position, so 0 can mean "no stamp" while a stamp at
    // position 0 remains possible.
    if (d.stamp_pos) {
      // A stamp names its picture: pictures handed out together stay apart
      // by a microsecond each.
      d.stamp_us = std::max(now, last_stamp_us_ + 1);
      // If now is 5000, three stamped pictures get 5000, 5001 and 5002; if the last stamp was
      // already 6000, the first gets 6001. Stamps therefore keep rising.
      last_stamp_us_ = d.stamp_us;
      write_stamp(bsb_.data() + (d.stamp_pos - 1) % bsb_.length(), d.stamp_us);
    }
    queue_.push_back(d);
  }
  held_.clear();
  ++held_batch_;
  // Wakes all waiters, as each may want a different stream.
  queue_ready_.notify_all();
}

// The changed batch number tells a publish() waiting on these pictures that they are gone, and the
// notification saves it the rest of its wait.
void driver::drop_held() {
  give_back(held_);
  ++held_batch_;
  held_dropped_.notify_all();
}

// ---- test_encode ------------------------------------------------------------

void driver::configure_pipeline(const input_layout& layout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Workers go first, because stop_worker gives up the lock and a running worker could still
  // publish into the lists cleared below.
  for (int i = 0; i < 9; ++i) stop_worker(i, lock);
  for (auto& s : streams_) s.state = s.configured ? iav_stream_ready : iav_stream_idle;
  queue_.clear();
  drop_held();
  // Descriptors the client still holds are forgotten; releasing one later gives EINVAL.
  handed_out_.clear();
  live_.clear();
  drop_count_report_ = 0;
  raw_valid_ = false;
  grid_set_ = false;  // a new input set-up starts a new grid
  open_stamp_ = 0;
  layout_ = layout;
  state_ = iav_state_preview;
}

// Stores the set-up that start_stream later hands to the worker. An encoding stream has to be
// stopped first, since its worker was built from the old format.
bool driver::configure_stream(int id, const stream_format& format, std::string& err) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (id < 0 || id >= 9) {
    err = "no such stream";
    return false;
  }
  if (streams_[id].state == iav_stream_encoding) {
    err = "stream is encoding";
    return false;
  }
  streams_[id].format = format;
  // The slot's number wins over the one the caller left in the format.
  streams_[id].format.stream = id;
  streams_[id].configured = true;
  streams_[id].state = iav_stream_ready;
  return true;
}

// Needs configure_stream and configure_pipeline first. Starting a stream that already encodes
// succeeds and changes nothing.
bool driver::start_stream(int id, std::string& err) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (id < 0 || id >= 9 || !streams_[id].configured) {
    err = "stream not configured";
    return false;
  }
  if (state_ == iav_state_idle) {
    err = "pipeline not configured";
    return false;
  }
  stream_slot& s = streams_[id];
  if (s.state == iav_stream_encoding) return true;
  if (s.format.width <= 0 || s.format.height <= 0) {
    err = "stream has no size";
    return false;
  }
  uint32_t type = s.format.codec == emu_codec::h264 ? iav_stream_type_h264
                  : s.format.codec == emu_codec::h265 ? iav_stream_type_h265
                                                      : iav_stream_type_mjpeg;
  s.state = iav_stream_encoding;
  // The worker starts while mutex_ is held; its first publish() waits for this call to return and
  // then finds the stream encoding.
  s.worker = std::make_unique<stream_worker>(*this, s.format, type);
  state_ = iav_state_encoding;
  return true;
}

void driver::stop_stream(int id) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (id < 0 || id >= 9) return;
  stop_worker(id, lock);
  if (streams_[id].state == iav_stream_encoding) streams_[id].state = iav_stream_ready;
  update_state();
}

// Called and left with mutex_ held, but the lock is open in between, so callers must look at
// shared state again afterwards. Moving the pointer out first means a second stop in that gap
// finds no worker.
void driver::stop_worker(int id, std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<stream_worker> w = std::move(streams_[id].worker);
  if (!w) return;
  w->stop();
  lock.unlock();  // the worker may be waiting in publish()
  w.reset();
  lock.lock();
}

// Stopping the last stream leads back to preview, not to idle, so streams can start again without
// a new pipeline set-up.
void driver::update_state() {
  if (state_ == iav_state_idle) return;
  bool any = false;
  for (int i = 0; i < 9; ++i) any = any || streams_[i].state == iav_stream_encoding;
  state_ = any ? iav_state_encoding : iav_state_preview;
}

stream_format driver::stream_setup(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return id >= 0 && id < 9 ? streams_[id].format : stream_format{};
}

input_layout driver::layout() {
  std::lock_guard<std::mutex> lock(mutex_);
  return layout_;
}

// ---- input ----------------------------------------------------------------------

void driver::set_signal(bool present) {
  // Called before the lock below, because it takes the same mutex.
  vcap_irq_count();  // settle the count at the old state
  std::lock_guard<std::mutex> lock(mutex_);
  signal_ = present;
}

bool driver::signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return signal_;
}

void driver::set_input_rate(int fps) {
  vcap_irq_count();  // settle the count at the old rate
  std::lock_guard<std::mutex> lock(mutex_);
  // A rate of 0 or less is ignored and the old one stays.
  if (fps > 0) input_fps_ = fps;
}

void driver::set_frozen(bool frozen) {
  std::lock_guard<std::mutex> lock(mutex_);
  frozen_ = frozen;
}

bool driver::frozen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frozen_;
}

// No timer runs: the count is worked out from the time since the last call. At 60 per second,
// 25000 us give 1500000, so 1 is added and 500000 kept; the next 25000 us give 2000000 and add 2.
// The remainder keeps frequent calls from losing fractions.
uint32_t driver::vcap_irq_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = platform::clock().monotonic_us();
  if (signal_) {
    int64_t ticks = (now - vcap_last_us_) * input_fps_ + vcap_rem_;
    vcap_count_ += uint32_t(ticks / 1000000);
    vcap_rem_ = ticks % 1000000;
  }
  // Moves on without a signal too, so time spent without input is not counted when the signal
  // returns.
  vcap_last_us_ = now;
  return vcap_count_;
}

// ---- tests --------------------------------------------------------------------------

void driver::reset(size_t bsb_length) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (int i = 0; i < 9; ++i) stop_worker(i, lock);
  for (auto& s : streams_) s = stream_slot{};
  for (auto& o : overlays_) o = overlay_slot{};
  raw_valid_ = false;
  queue_.clear();
  drop_held();
  handed_out_.clear();
  live_.clear();
  failures_.clear();
  open_failure_ = {0, 0};
  write_pos_ = 0;
  drop_count_report_ = 0;
  dual_bsb_ = false;
  counters_ = driver_counters{};
  last_released_ = 0;
  state_ = iav_state_idle;
  layout_ = input_layout{};
  signal_ = true;
  frozen_ = false;
  grid_set_ = false;
  open_stamp_ = 0;
  drop_picture_entries();
  // Comes last, when the workers are gone and no list refers to the old ring any more.
  bsb_.create("emu-bsb", bsb_length, true);
}

// The first caller after a set-up fixes the start, and later callers get the same pair, so streams
// started at different times share one grid. Clock and tick count are read together so that they
// name the same moment.
void driver::frame_grid(std::chrono::steady_clock::time_point& start, uint64_t& start_pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!grid_set_) {
    grid_start_ = std::chrono::steady_clock::now();
    grid_pts_ = platform::hwtimer_ticks();
    grid_set_ = true;
  }
  start = grid_start_;
  start_pts = grid_pts_;
}

// Changes the reported state only; no worker is started or stopped.
void driver::set_stream_state(int id, uint32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= 0 && id < 13) streams_[id].state = state;
  if (state == iav_stream_encoding) state_ = iav_state_encoding;
}

void driver::set_slice_selector(int id, uint8_t selector) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= 0 && id < 9) streams_[id].selector = selector;
}

void driver::set_buffer_info(uint32_t drop_count, bool dual_bsb) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_count_report_ = drop_count;
  dual_bsb_ = dual_bsb;
}

// Queues a made-up descriptor directly, without the space check, the hold or the live entry of
// publish(). A negative offset appends at write_pos_; any other is used as given and leaves
// write_pos_ alone. With null data the ring's bytes stay as they are.
void driver::push_descriptor(frame_desc desc, const void* data, int64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  desc.seq = next_seq_++;
  size_t ring = bsb_.length();
  if (offset < 0) {
    desc.offset = write_pos_ % ring;
    if (data) write_ring(write_pos_, data, desc.size);
    write_pos_ += desc.size;
  } else {
    desc.offset = uint64_t(offset);
    if (data) write_ring(uint64_t(offset), data, desc.size);
  }
  queue_.push_back(desc);
  queue_ready_.notify_all();
}

// The next count requests with this code fail with err. A new call replaces an earlier plan, and a
// count of 0 cancels it.
void driver::fail_request(uint32_t code, int err, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[code] = {err, count};
}

void driver::fail_open(int err, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_failure_ = {err, count};
}

driver_counters driver::counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  driver_counters c = counters_;
  // Worked out at the call, so pictures still held for their instant are not included.
  c.queued = uint32_t(queue_.size());
  c.outstanding = uint32_t(handed_out_.size());
  return c;
}

uint32_t driver::state() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

size_t driver::bsb_length() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bsb_.length();
}

uint64_t driver::last_released_seq() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_released_;
}

}  // namespace emu
