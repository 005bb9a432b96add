// Overlay memory layout, insert records and the rebuild and tick passes.
#include "capture/osd/osd_overlay.h"

#include "capture/osd/osd.h"
#include "capture/osd/osd_file.h"
#include "capture/osd/text_render.h"
#include "core/config/config.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/iav.h"
#include "platform/paths.h"

#include <cstdio>
#include <cstring>
#include <sys/mman.h>

using namespace platform;
namespace ib = platform::iav_block;

namespace {

// Area entry fields (offsets inside one 32-byte entry).
constexpr size_t area_enable = 0, area_x = 2, area_y = 4, area_width = 6, area_pitch = 8, area_height = 10,
                 area_size = 12, area_clut = 16, area_data = 24;

// Returns a copy made under the config lock, so the lock is let go before the slow text rendering
// starts and a settings change cannot alter the strings of a pass that is already drawing.
osd_config area_settings(int s, int a) {
  config_lock lock(config_mutex());
  return group_cfg().streams[s].osd[a];
}

time_t now_seconds() { return time_t(platform::realtime_ms() / 1000); }

// The local date and time as the time area shows it (no static buffer: the
// OSD thread is not the only one formatting times).
std::string time_text() {
  time_t now = now_seconds();
  struct tm t;
  char text[64];
  // The fallback has the same 19-character shape as a real time, so an area laid out from it gets
  // a similar size.
  if (!localtime_r(&now, &t)) return "0000-00-00 00:00:00";
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

const char* const scroll_padding = "                     ";  // 21 spaces

}  // namespace

// Built on first use, and that first call also opens the device and maps the partition.
osd_overlay& osd_overlay::instance() {
  static osd_overlay overlay;
  return overlay;
}

// A failed open or mapping still leaves a usable object: base stays null and total 0, so
// config_overlay_enable refuses each layout instead of writing anywhere.
osd_overlay::osd_overlay() {
  mem_.fd = iav_open("/dev/iav");
  if (mem_.fd < 0) {
    std::perror("/dev/iav");
  } else {
    map_overlay();
  }
  // No request is needed for the first layout: built_ starts at 0, which alone makes rebuild do
  // its work.
  rebuild_requested_ = false;
}

osd_overlay::~osd_overlay() {
  if (mem_.base) iav_unmap(mem_.base, mem_.total);
  if (mem_.fd >= 0) iav_close(mem_.fd);
}

// Asks the driver where the overlay partition lies and maps it. base and total are set together at
// the end, so each early return leaves both at their empty values.
void osd_overlay::map_overlay() {
  uint8_t block[ib::memblock_size] = {};
  put_u32(block, ib::memblock_query, 0);
  put_u32(block, ib::memblock_id, IAV_PART_OVERLAY);
  if (iav_request(mem_.fd, IAV_IOC_QUERY_MEMBLOCK, block) != 0) {
    std::perror("IAV_IOC_QUERY_MEMBLOCK");
    return;
  }
  uint64_t length = get_u64(block, ib::memblock_length);
  if (length == 0) {
    log_error("IAV_PART_OVERLAY is not allocated.");
    return;
  }
  // The record fields are 32-bit: a larger partition is used up to 4 GiB.
  if (length > 0xffffffffull) length = 0xffffffffull;
  void* p = iav_map(mem_.fd, size_t(length), true, get_u64(block, ib::memblock_addr));
  if (p == MAP_FAILED) {
    std::perror("mmap failed\n");
    return;
  }
  mem_.base = static_cast<uint8_t*>(p);
  mem_.total = uint32_t(length);
  mem_.slot = mem_.total > 16384 ? (mem_.total - 16384) / 16 : 0;
  log_info("overlay: map_overlay, start = 0x%p, total size = 0x%x, one_size:0x%x(1920*%d)", p, mem_.total, mem_.slot,
           mem_.total > 16384 ? (mem_.total - 16384) / 30720 : 0);
}

// Hands the whole record of stream s, with its four area entries, to the driver. Edits made by the
// layout, scroll and time methods reach the driver through this call. Callers hold the lock.
bool osd_overlay::send_insert(int s, bool on) {
  uint8_t* r = records_[s].data();
  put_u32(r, ib::overlay_stream_id, uint32_t(s));
  // The two low bits become 3 for on and 2 for off; the other flag bits keep their values.
  put_u8(r, ib::overlay_flags, uint8_t((get_u8(r, ib::overlay_flags) & ~3u) | (on ? 3u : 2u)));
  if (iav_request(mem_.fd, IAV_IOC_SET_OVERLAY_INSERT, r) != 0) {
    std::perror("IAV_IOC_SET_OVERLAY_INSERT");
    return false;
  }
  return true;
}

// Drops just the enable bit. The rest of the entry stays, and the driver learns of it with the
// next send_insert.
void osd_overlay::clear_area(int s, int a) {
  uint8_t* e = area(s, a);
  put_u16(e, area_enable, uint16_t(get_u16(e, area_enable) & ~1u));
}

// All checks come before the first write, so a refusal leaves the record, the bookkeeping and the
// bump offset as they were. bitmap must hold h rows at the width rounded up to 32, because that
// many bytes are copied.
bool osd_overlay::config_overlay_enable(int s, int a, int x, int y, int w, int h, const uint8_t* table,
                                        const uint8_t* bitmap) {
  if (s < 0 || s >= osd_records || a < 0 || a >= osd_areas) return false;
  // Signed 64-bit throughout: no position or size may wrap into a window
  // that reaches past the picture or the area's memory.
  const picture_size picture = config_stream_size(s);
  const int64_t venc_w = picture.width, venc_h = picture.height;
  // An odd x moves one pixel right: 101 becomes 102, and -1 becomes 0 and is accepted, while -2 is
  // refused below.
  const int64_t left = int64_t(x) + (x & 1);
  // A width of 650 gives 648 shown pixels at a pitch of 672; with 40 rows the size is 26880 bytes.
  const int64_t full = int64_t(w) / 4 * 4;
  const int64_t pitch = (int64_t(w) + 31) / 32 * 32;
  const int64_t size = pitch * h;
  int64_t width = full, height = h;
  if (w <= 0 || h <= 0 || pitch > osd_max_pitch || h > 0xffff || left < 0 || y < 0 || left >= venc_w ||
      y >= venc_h || !bitmap || !table) {
    log_debug("overlay %d %d: %dx%d at %d,%d does not fit the %lldx%lld picture", s, a, w, h, x, y,
              static_cast<long long>(venc_w), static_cast<long long>(venc_h));
    return false;
  }
  // Clips to the picture, then rounds down to 4 again: at left 1802 in a 1920 picture 118 columns
  // remain and 116 are shown. With fewer than 4 columns left the area is refused.
  if (left + width > venc_w) width = venc_w - left;
  if (y + height > venc_h) height = venc_h - y;
  width = width / 4 * 4;
  if (width <= 0) return false;
  // Table and bitmap lie back to back. With bump at 0 and 26880 bitmap bytes, the table is at 0,
  // the bitmap at 1024 and the next free byte at 27904. Both sizes are multiples of 32, so later
  // offsets are too.
  const uint64_t clut_off = mem_.bump, data_off = clut_off + osd_clut_size;
  const uint64_t end = data_off + uint64_t(size);
  // end is compared as 64 bits; once it is within total it also fits the 32-bit bump offset.
  if (!mem_.base || end > mem_.total) {
    log_error("config_overlay_enable failed");
    return false;
  }
  uint8_t* r = records_[s].data();
  put_u32(r, ib::overlay_stream_id, uint32_t(s));
  put_u8(r, ib::overlay_flags, uint8_t(get_u8(r, ib::overlay_flags) | 3));
  uint8_t* e = area(s, a);
  put_u16(e, area_enable, uint16_t(get_u16(e, area_enable) | 1));
  put_u16(e, area_x, uint16_t(left));
  put_u16(e, area_y, uint16_t(y));
  put_u16(e, area_width, uint16_t(width));
  put_u16(e, area_pitch, uint16_t(pitch));
  put_u16(e, area_height, uint16_t(height));
  put_u32(e, area_size, uint32_t(size));
  put_u64(e, area_clut, clut_off);
  put_u64(e, area_data, data_off);
  // The unclipped width is kept because scroll needs to know how far the window can travel over
  // the bitmap.
  full_width_[s][a] = uint16_t(full);
  scroll_offset_[s][a] = 0;
  data_offset_[s][a] = data_off;
  data_room_[s][a] = uint32_t(size);
  mem_.bump = uint32_t(end);
  // Pitch and size follow the whole bitmap: the driver shows the clipped
  // window of it.
  std::memcpy(mem_.base + data_off, bitmap, size_t(size));
  std::memcpy(mem_.base + clut_off, table, osd_clut_size);
  log_debug("config %d %d overlay %d %d %d %d data_off %lu clut_off %lu", s, a, int(left), y, int(width),
            int(height), static_cast<unsigned long>(data_off), static_cast<unsigned long>(clut_off));
  return true;
}

// Renders the text, builds its colour table and lays both out. A scroll_width above 0 is the
// picture width and asks for a bitmap wide enough to scroll over; 0 means text that stands still.
bool osd_overlay::lay_out_text(int s, int a, const osd_config& o, const std::string& text, int scroll_width) {
  varn::shared_buffer bitmap;
  render_text(o.font_size, text.c_str(), bitmap, "utf-8");
  if (scroll_width > 0) {
    // Pad until the text is twice the picture wide; a rendering that fails
    // or stops growing (cut text, blank spaces) ends the padding.
    std::string padded = text;
    // Twice the picture width leaves at least one whole picture width of travel for scroll. Each
    // round adds 21 spaces to both ends of the already padded text, and a failed render keeps the
    // previous bitmap.
    while (bitmap.width < 2 * scroll_width) {
      int before = bitmap.width;
      padded = scroll_padding + padded + scroll_padding;
      if (render_text(o.font_size, padded.c_str(), bitmap, "utf-8") != 0 || bitmap.width <= before) break;
      log_debug("txt width: %d", bitmap.width);
    }
  }
  uint8_t table[osd_clut_size];
  build_text_clut(o.color, o.bcolor, o.alpha, table);
  // A scrolling area's x is its step: the window always starts at the left
  // edge (the tick keeps it there), so a large step cannot push it out.
  int x = scroll_width > 0 ? 0 : o.x;
  return config_overlay_enable(s, a, x, o.y, bitmap.width, bitmap.height, table, bitmap.data());
}

bool osd_overlay::lay_out_logo(int s, int a, const osd_config& o, const std::string& bmp) {
  std::string path = logo_box_path(bmp);
  if (path.empty()) return false;
  varn::shared_buffer file = load_file_buffer(platform::box_path(path));
  uint32_t width = 0, height = 0;
  varn::shared_buffer picture = parse_osd_file(file, width, height);
  if (!width || !height || !picture.size()) return false;
  uint8_t* table = picture.payload->data;
  // Scales the alpha byte of each table entry by the area's alpha, where 128 means unchanged: 200
  // at alpha 64 becomes 100.
  for (size_t k = 0; k < 256; ++k) table[4 * k + 3] = uint8_t((table[4 * k + 3] * o.alpha) >> 7);
  log_debug("init_static_logo %d %d->%d %d", int(file.size()), int(width), int((width + 31) / 32 * 32), int(height));
  // Checked while still unsigned, since a huge header value could turn negative in the conversion
  // to int.
  if (width > uint32_t(osd_max_pitch) || height > 0xffff) return false;
  return config_overlay_enable(s, a, o.x, o.y, int(width), int(height), table, table + osd_clut_size);
}

// Redraws the time in the memory the rebuild reserved. The colour table is not touched, so new
// colours need a rebuild, whereas font size and position are taken from the current settings.
void osd_overlay::update_time(int s, int a, const osd_config& o) {
  time_t now = now_seconds();
  if (now == last_time_refresh_[s][a]) return;
  // Noted before rendering, so a failed render is not tried again on each tick but once the second
  // changes.
  last_time_refresh_[s][a] = now;
  varn::shared_buffer bitmap;
  if (render_text(o.font_size, time_text().c_str(), bitmap, "utf-8") != 0 || bitmap.width <= 0 ||
      bitmap.height <= 0)
    return;
  const picture_size picture = config_stream_size(s);
  const int64_t venc_w = picture.width, venc_h = picture.height;
  const int64_t left = int64_t(o.x) + (o.x & 1);
  const int64_t pitch = (int64_t(bitmap.width) + 31) / 32 * 32;
  const int64_t size = pitch * bitmap.height;
  // Returning here leaves the entry alone, and the area keeps showing the last time drawn.
  if (left < 0 || o.y < 0 || left >= venc_w || o.y >= venc_h || pitch > osd_max_pitch) return;
  // A text that needs more room than the rebuild set aside (another font
  // size, a longer date) gets fresh memory; the old bitmap stays if none.
  if (size > int64_t(data_room_[s][a])) {
    uint64_t end = uint64_t(mem_.bump) + uint64_t(size);
    if (!mem_.base || end > mem_.total) {
      log_error("config_overlay_enable failed");
      return;
    }
    // The room given up is not reused until a rebuild puts the bump offset back to 0.
    data_offset_[s][a] = mem_.bump;
    data_room_[s][a] = uint32_t(size);
    mem_.bump = uint32_t(end);
  }
  int64_t width = int64_t(bitmap.width) / 4 * 4, height = bitmap.height;
  if (left + width > venc_w) width = venc_w - left;
  if (o.y + height > venc_h) height = venc_h - o.y;
  width = width / 4 * 4;
  uint8_t* e = area(s, a);
  put_u16(e, area_enable, uint16_t(get_u16(e, area_enable) | 1));
  put_u16(e, area_x, uint16_t(left));
  put_u16(e, area_y, uint16_t(o.y));
  put_u16(e, area_width, uint16_t(width));
  put_u16(e, area_pitch, uint16_t(pitch));
  put_u16(e, area_height, uint16_t(height));
  put_u32(e, area_size, uint32_t(size));
  put_u64(e, area_data, data_offset_[s][a]);
  full_width_[s][a] = uint16_t(bitmap.width / 4 * 4);
  std::memcpy(mem_.base + data_offset_[s][a], bitmap.data(), size_t(size));
}

// Moves the window, not the pixels: the data address advances inside the bitmap while the pitch
// stays. With a step of 4, a 3872 wide bitmap and a 1920 picture, the offset runs 0, 4, up to
// 1948, and then 1952 wraps to 0.
void osd_overlay::scroll(int s, int a, const osd_config& o) {
  const picture_size picture = config_stream_size(s);
  const int64_t venc_w = picture.width, venc_h = picture.height;
  const int64_t full = full_width_[s][a];
  uint8_t* e = area(s, a);
  int64_t offset = int64_t(scroll_offset_[s][a]) + o.x;  // x is the step per tick
  // Signed: a text narrower than the picture stays put instead of running
  // its window off the end of its bitmap.
  if (offset < 0 || offset >= full - venc_w) offset = 0;
  int64_t width = std::min(full - offset, venc_w) / 4 * 4;
  if (width < 0) width = 0;
  int64_t height = get_u16(e, area_height);
  // The height read back from the entry can only shrink here; the next rebuild sets it afresh from
  // the bitmap.
  if (get_u16(e, area_y) + height > venc_h) height = std::max<int64_t>(0, venc_h - get_u16(e, area_y));
  scroll_offset_[s][a] = uint32_t(offset);
  put_u16(e, area_x, 0);
  put_u16(e, area_width, uint16_t(width));
  put_u16(e, area_height, uint16_t(height));
  put_u64(e, area_data, data_offset_[s][a] + uint64_t(offset));
}

// Raises the request before waking the thread, so the woken thread finds still() false. The layout
// itself is left to rebuild; here the inserts are only switched off.
void osd_overlay::apply() {
  rebuild_requested_ = true;
  switch_off_for_rebuild();
  osd_wake();  // after our lock is let go: the thread's wait takes it
}

// Outside preview and encoding it leaves the inserts alone, but the request stays pending and
// rebuild still acts on it.
void osd_overlay::switch_off_for_rebuild() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t state = 0;
  if (iav_request(mem_.fd, IAV_IOC_GET_IAV_STATE, &state) != 0) {
    std::perror("IAV_IOC_GET_IAV_STATE");
    return;
  }
  if (state != iav_state_preview && state != iav_state_encoding) {
    log_error("overlay need iav to be in preview or encoding, cur state is %d.", int(state));
    return;
  }
  for (int s = 0; s < osd_streams; ++s) send_insert(s, false);
}

// The OSD thread calls this while holding its wakeup mutex, so that mutex comes before this one
// and must not be taken under it. An area whose enable bit is clear does not keep the thread
// awake, whatever its type.
bool osd_overlay::still() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!built_ || rebuild_requested_) return false;
  for (int s = 0; s < osd_streams; ++s) {
    for (int a = 0; a < osd_areas; ++a) {
      if (!(get_u16(area(s, a), area_enable) & 1)) continue;
      if (laid_type_[s][a] == osd_type_scroll_text || laid_type_[s][a] == osd_type_date_time) return false;
    }
  }
  return true;
}

void osd_overlay::rebuild() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The request is cleared before the settings are read, so one that arrives during this pass
  // survives for the next. Setting bump to 0 frees all earlier bitmaps at once.
  if (rebuild_requested_.exchange(false)) {
    built_ = 0;
    mem_.bump = 0;
  }
  if (built_) return;
  for (int s = 0; s < osd_streams; ++s) {
    bool any = false;
    const int venc_w = int(group_cfg().streams[s].venc_width);
    for (int a = 0; a < osd_areas; ++a) {
      osd_config o = area_settings(s, a);
      bool laid = false;
      if (o.enable) {
        switch (o.type) {
          case osd_type_text:
            laid = !o.txt.empty() && lay_out_text(s, a, o, o.txt, 0);
            break;
          case osd_type_scroll_text:
            laid = !o.txt.empty() && lay_out_text(s, a, o, o.txt, venc_w);
            break;
          case osd_type_date_time:
            // Laid out with room to spare; the tick then refreshes it in place.
            laid = lay_out_text(s, a, o, time_text() + "       ", 0);
            // Marks this second as drawn, so the following ticks wait for the next one.
            last_time_refresh_[s][a] = now_seconds();
            break;
          // Types not named above are treated as a logo.
          default:
            laid = !o.bmp.empty() && lay_out_logo(s, a, o, o.bmp);
            break;
        }
      }
      laid_type_[s][a] = o.type;
      if (laid) {
        any = true;
      } else {
        // A refused layout leaves the old enable bit set, and the old entry points at memory that
        // this pass may give to another area, so it must be cleared.
        clear_area(s, a);
      }
    }
    // Sent even when nothing was laid out, to switch the stream's insert off.
    send_insert(s, any);
  }
  // Set even if some areas failed: they are not tried again until the next request.
  built_ = 1;
}

// Advances moving areas and resends the record of streams that have one. It does nothing before
// the first rebuild, as offsets and types are not yet set.
void osd_overlay::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!built_) return;
  for (int s = 0; s < osd_streams; ++s) {
    bool changed = false;
    for (int a = 0; a < osd_areas; ++a) {
      if (!(get_u16(area(s, a), area_enable) & 1)) continue;
      if (laid_type_[s][a] == osd_type_scroll_text) {
        scroll(s, a, area_settings(s, a));
        changed = true;
      } else if (laid_type_[s][a] == osd_type_date_time) {
        update_time(s, a, area_settings(s, a));
        changed = true;
      }
    }
    if (changed) send_insert(s, true);
  }
}

// Returns a copy taken under the lock, so a pass that runs later cannot change it.
std::array<uint8_t, overlay_insert_size> osd_overlay::record(int s) {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_[s];
}

#ifdef ENCODERD_TEST_SEAMS
// The device and the mapping stay open; with built_ at 0 the next rebuild lays everything out
// again.
void osd_overlay::reset_for_tests() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& r : records_) r.fill(0);
  built_ = 0;
  mem_.bump = 0;
  rebuild_requested_ = false;
  std::memset(last_time_refresh_, 0, sizeof last_time_refresh_);
}
#endif

void apply_overlay() { osd_overlay::instance().apply(); }
void osd_rebuild() { osd_overlay::instance().rebuild(); }
void osd_tick() { osd_overlay::instance().tick(); }
bool osd_still() { return osd_overlay::instance().still(); }
