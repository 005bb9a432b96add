// Shared helpers of the OSD tests: .osd pictures and area settings.
#pragma once
#include "core/config/config.h"

#include <cstdint>
#include <string>

inline std::string osd_le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
  return s;
}

// A .osd picture: table entry 1 is opaque black, every pixel uses it; only
// rows_present of the rows are written.
inline std::string osd_picture_bytes(uint32_t width, uint32_t height, uint32_t rows_present, uint8_t index = 1) {
  std::string f = osd_le32(width) + osd_le32(height);
  for (int k = 0; k < 256; ++k) f += k == 1 ? std::string{char(128), char(128), char(16), char(255)} : std::string(4, '\0');
  uint32_t row = (width + 3) & ~3u;
  f += std::string(size_t(row) * rows_present, char(index));
  return f;
}

inline osd_config osd_text_area(int type, int x, int y, int font_size, const std::string& txt) {
  osd_config o;
  o.enable = 1;
  o.type = type;
  o.x = x;
  o.y = y;
  o.alpha = 128;
  o.font_size = font_size;
  o.color = 0xFFFFFF;
  o.bcolor = 0x000000;
  o.txt = txt;
  return o;
}

inline osd_config osd_logo_area(int x, int y, const std::string& bmp) {
  osd_config o;
  o.enable = 1;
  o.type = 1;
  o.x = x;
  o.y = y;
  o.alpha = 128;
  o.font_size = 36;
  o.bmp = bmp;
  return o;
}

inline void set_osd_area(int stream, int area, const osd_config& o) {
  config_lock lock(config_mutex());
  group_cfg().streams[stream].osd[area] = o;
}
