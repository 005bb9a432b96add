// Lua resource generation: input window, source buffers, main buffer swap.
#include "capture/resource_config.h"

#include "capture/no_signal.h"
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/log.h"
#include "platform/paths.h"

#include <algorithm>

// Fills a Lua template with sizes worked out from the capture and stream settings.
// write_resource_config settles the input window first (crop, then alignment), then the five
// stream buffer sizes, then which buffer is the main one, and writes the text only after the last
// substitution. File names go through working_dir_path, which puts them under the box root in host
// mode and in the current directory otherwise.
std::string working_dir_path(const std::string& name) {
  if (!platform::is_host_mode()) return "./" + name;
  return platform::box_root() + "/" + name;
}

void replace_placeholder(std::string& text, const std::string& placeholder, const std::string& value) {
  // An empty string is found at every position, so without this return the loop below would never
  // end.
  if (placeholder.empty()) return;
  size_t pos = text.find(placeholder);
  while (pos != std::string::npos) {
    text.replace(pos, placeholder.size(), value);
    pos = text.find(placeholder, pos + value.size());
  }
}

void replace_placeholder(std::string& text, const std::string& placeholder, int value) {
  replace_placeholder(text, placeholder, std::to_string(value));
}

void replace_placeholder(std::string& text, const std::string& placeholder, uint32_t value) {
  replace_placeholder(text, placeholder, std::to_string(value));
}

void write_resource_config() {
  // Read once, so that template, values and output file agree on one state.
  bool no_signal = is_no_signal();
  const group_config& g = group_cfg();
  std::string text = read_whole_file(working_dir_path(no_signal ? "config_t0.lua" : "config_t1.lua"));

  uint32_t wi = no_signal ? 1920 : g.vi_cap_width;
  uint32_t hi = no_signal ? 1080 : g.vi_cap_height;
  uint32_t interlaced = no_signal ? 0 : g.vi_cap_interlaced;
  uint32_t min_w = (wi + 4) / 5, min_h = (hi + 4) / 5;

  uint32_t x = 0, y = 0, crop_w = wi, crop_h = hi;
  if (g.vi_crop_enable) {
    x = g.vi_crop_x & ~3u;
    y = g.vi_crop_y & ~3u;
    // Raises the requested crop to a fifth of the input at least (384 for 1920), even when 0 is
    // configured; the input's edge can still cut it below.
    crop_w = std::max(g.vi_crop_width, min_w);
    crop_h = std::max(g.vi_crop_height, min_h);
  }
  uint32_t w, h;
  // An offset at or beyond the edge is dropped, since the unsigned subtraction would give 0 or
  // wrap.
  if (wi > x) {
    w = wi - x;
  } else {
    x = 0;
    w = wi;
  }
  if (hi > y) {
    h = hi - y;
  } else {
    y = 0;
    h = hi;
  }
  if (crop_w) w = std::min(w, crop_w);
  if (crop_h) h = std::min(h, crop_h);
  w &= ~3u;
  // Halving comes before the rounding so that the result is a multiple of 8: 1080 becomes 540,
  // then 536.
  if (interlaced) h /= 2;
  h &= ~7u;

  replace_placeholder(text, "%%vi0_x%%", x);
  replace_placeholder(text, "%%vi0_y%%", y);
  replace_placeholder(text, "%%vi0_fps%%", g.vi_cap_framerate);
  replace_placeholder(text, "%%vi0_width%%", w);
  replace_placeholder(text, "%%vi0_height%%", h);

  uint32_t buf_w[5], buf_h[5];
  uint32_t max_w = w, max_h = h;
  for (int n = 0; n < 5; ++n) {
    const stream_config& s = g.streams[n];
    const picture_size size = config_stream_size(n);
    // With a 1920x1080 input, a 320x180 stream gets a 384x216 buffer.
    buf_w[n] = (std::max(size.width, min_w) + 15) & ~15u;
    buf_h[n] = (std::max(size.height, min_h) + 7) & ~7u;
    if (n == 0) {
      if (buf_w[0] < 448) buf_w[0] = 448;
      if (buf_h[0] < 180) buf_h[0] = 180;
    }
    replace_placeholder(text, "%%ve" + std::to_string(n) + "_fps%%", s.venc_framerate);
    max_w = std::max(max_w, buf_w[n]);
    max_h = std::max(max_h, buf_h[n]);
  }
  int main_index = 0;
  // Buffer 4 is no candidate, and a tie keeps the lower index.
  for (int n = 1; n < 4; ++n)
    if (buf_w[n] * buf_h[n] > buf_w[main_index] * buf_h[main_index]) main_index = n;
  log_info("%d(%u x %u) is main buffer, max = %u x %u", main_index, buf_w[main_index], buf_h[main_index], max_w,
           max_h);

  replace_placeholder(text, "%%main_width%%", buf_w[main_index]);
  replace_placeholder(text, "%%main_height%%", buf_h[main_index]);
  replace_placeholder(text, "%%vo_width%%", w);
  replace_placeholder(text, "%%vo_height%%", h);
  // The main buffer takes the template's main slot; buffer 0 takes the slot
  // the main buffer would have used.
  for (int k = 1; k <= 4; ++k) {
    // With main_index 2, slot 2 gets the size of buffer 0, while slots 1, 3 and 4 keep their own.
    int from = k == main_index ? 0 : k;
    replace_placeholder(text, "%%ve" + std::to_string(k) + "_width%%", buf_w[from]);
    replace_placeholder(text, "%%ve" + std::to_string(k) + "_height%%", buf_h[from]);
  }
  static const char* const canvas_names[4] = {"main", "third", "fourth", "second"};
  for (int l = 0; l < 4; ++l) {
    // The names follow the same swap: main_index 2 gives fourth, third, main, second for canvases
    // 0 to 3.
    std::string name = l == 0 ? canvas_names[main_index] : l == main_index ? "main" : canvas_names[l];
    replace_placeholder(text, "%%canvas_" + std::to_string(l) + "%%", name);
  }
  replace_placeholder(text, "%%vsrc_id%%", no_signal ? 0 : 1);
  replace_placeholder(text, "%%vsrc_0_status%%", no_signal ? 0 : 1);
  replace_placeholder(text, "%%vsrc_1_status%%", no_signal ? 1 : 0);
  write_whole_file(working_dir_path(no_signal ? "config0.lua" : "config1.lua"), text);
}
