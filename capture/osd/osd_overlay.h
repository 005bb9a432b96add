// The overlay memory of the encoder and the per-stream insert records: where
// every OSD area of streams 0-3 is laid out and how it is handed to the driver.
#pragma once
#include "core/buffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

struct osd_config;

constexpr int osd_streams = 4;      // streams that carry an OSD
constexpr int osd_records = 5;      // insert records kept (stream ids 0-4)
constexpr int osd_areas = 4;        // areas per stream
constexpr size_t overlay_insert_size = 520;
constexpr size_t overlay_area_size = 32;

// The mapped overlay partition, used as a bump allocator between rebuilds.
struct overlay_memory {
  int fd = -1;
  uint32_t total = 0;
  uint8_t* base = nullptr;
  uint32_t bump = 0;
  uint32_t slot = 0;
};

// One process-wide instance (osd_overlay::instance()). The OSD thread runs
// rebuild and tick; apply_overlay may come from any thread. Every member is
// guarded by the instance's mutex; the rebuild request is also atomic so a
// request is never lost while a pass runs.
class osd_overlay {
 public:
  static osd_overlay& instance();

  void apply();
  void rebuild();
  void tick();
  bool still();

  // Lays out area a of stream s and copies its table and bitmap into the
  // overlay memory; false when the stream, area, size or memory does not
  // allow it (the area's enable bit is then left as it was). Caller holds
  // the lock (rebuild does).
  bool config_overlay_enable(int s, int a, int x, int y, int w, int h, const uint8_t* table, const uint8_t* bitmap);

  // Test access: one stream's insert record as last laid out, the overlay
  // memory and the bump offset.
  std::array<uint8_t, overlay_insert_size> record(int s);
  const overlay_memory& memory() const { return mem_; }
  // Test builds only: clears every area and the memory (tests start blank).
  void reset_for_tests();

 private:
  osd_overlay();
  ~osd_overlay();
  void map_overlay();
  void switch_off_for_rebuild();
  bool send_insert(int s, bool on);
  uint8_t* area(int s, int a) { return records_[s].data() + 8 + overlay_area_size * a; }
  void clear_area(int s, int a);
  bool lay_out_text(int s, int a, const osd_config& o, const std::string& text, int scroll_width);
  bool lay_out_logo(int s, int a, const osd_config& o, const std::string& bmp);
  void update_time(int s, int a, const osd_config& o);
  void scroll(int s, int a, const osd_config& o);

  std::mutex mutex_;
  overlay_memory mem_;
  int built_ = 0;
  std::array<uint8_t, overlay_insert_size> records_[osd_records] = {};
  uint16_t full_width_[osd_records][osd_areas] = {};
  uint32_t scroll_offset_[osd_records][osd_areas] = {};
  uint64_t data_offset_[osd_records][osd_areas] = {};
  // Bytes reserved at data_offset_ (a refreshed time may need more).
  uint32_t data_room_[osd_records][osd_areas] = {};
  // The type each area was laid out as by the last rebuild (tick acts on it).
  int laid_type_[osd_records][osd_areas] = {};
  // The second each date/time area last showed.
  time_t last_time_refresh_[osd_records][osd_areas] = {};
  std::atomic<bool> rebuild_requested_{false};
};
