// The OSD refresh thread's cost: all four areas (text, scrolling text, date
// and time, logo) on streams 0-3 of the emulated encoder, first one rebuild,
// then the 40 ms thread running for a while. The emulated streams are set up
// but not encoding, so the figures are the OSD's own (rendering, copying into
// overlay memory, insert requests), not the encoder's.
#include "capture/osd/osd.h"
#include "capture/osd/osd_overlay.h"
#include "capture/osd/text_render.h"
#include "core/config/config.h"
#include "core/log.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/paths.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A 200 x 80 logo of two colours.
void write_logo(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) f.put(char(v >> (8 * i)));
  };
  le32(200);
  le32(80);
  for (int k = 0; k < 256; ++k) {
    f.put(char(128));
    f.put(char(128));
    f.put(char(k ? 235 : 16));
    f.put(char(k ? 255 : 0));
  }
  for (int r = 0; r < 80; ++r)
    for (int c = 0; c < 200; ++c) f.put(char((r / 10 + c / 10) & 1));
}

osd_config area(int type, int x, int y, const std::string& txt) {
  osd_config o;
  o.enable = 1;
  o.type = type;
  o.x = x;
  o.y = y;
  o.alpha = 128;
  o.font_size = 36;
  o.color = 0xFFFFFF;
  o.bcolor = 0x000000;
  o.txt = txt;
  o.bmp = "logo.png";
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  char root[] = "/tmp/encoderd-bench-XXXXXX";
  if (!::mkdtemp(root)) return 1;
  platform::set_box_root_for_tests(root);
  log_set_threshold(log_level_info);
  emu::install_board_files();
  ::mkdir((std::string(root) + "/box").c_str(), 0755);
  write_logo(std::string(root) + "/box/logo.osd");

  const int widths[4] = {1920, 1280, 640, 640}, heights[4] = {1080, 720, 360, 360};
  emu::driver& d = emu::driver::instance();
  d.configure_pipeline(emu::input_layout{});
  for (int s = 0; s < 4; ++s) {
    emu::stream_format f;
    f.width = widths[s];
    f.height = heights[s];
    std::string err;
    if (!d.configure_stream(s, f, err)) {
      std::fprintf(stderr, "stream %d: %s\n", s, err.c_str());
      return 1;
    }
    config_lock lock(config_mutex());
    stream_config& st = group_cfg().streams[s];
    st.venc_width = uint32_t(f.width);
    st.venc_height = uint32_t(f.height);
    st.osd[0] = area(osd_type_text, 20, 20, "Channel 1 - studio");
    st.osd[1] = area(osd_type_scroll_text, 4, heights[s] / 2, "Breaking: the OSD ticker moves four pixels a tick");
    st.osd[2] = area(osd_type_date_time, 20, heights[s] - 80, "");
    st.osd[3] = area(1, widths[s] - 220, 20, "");
  }

  // One rebuild: every area rendered or loaded and copied.
  apply_overlay();
  double c0 = cpu_seconds(), w0 = wall_seconds();
  osd_rebuild();
  double rebuild_cpu = cpu_seconds() - c0, rebuild_wall = wall_seconds() - w0;
  std::vector<emu::overlay_area> shown;
  int areas = 0;
  for (int s = 0; s < 4; ++s) {
    d.overlay_areas(s, shown);
    areas += int(shown.size());
  }
  uint32_t used = osd_overlay::instance().memory().bump;

  // The thread as a cycle runs it.
  uint64_t inserts0 = d.counters().overlay_inserts;
  c0 = cpu_seconds();
  w0 = wall_seconds();
  start_timer_osd();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop_timer_osd();
  double cpu = cpu_seconds() - c0, wall = wall_seconds() - w0;
  uint64_t inserts = d.counters().overlay_inserts - inserts0;

  // One time rendering alone, for scale (four happen every second).
  varn::shared_buffer bitmap;
  c0 = cpu_seconds();
  const int renders = 50;
  for (int i = 0; i < renders; ++i) render_text(36, "2026-12-13 15:11:07", bitmap, "utf-8");
  double render_ms = (cpu_seconds() - c0) / renders * 1000;

  std::printf("%-44s %12s\n", "figure", "value");
  std::printf("%-44s %12d\n", "areas shown (of 16)", areas);
  std::printf("%-44s %12.1f\n", "overlay memory used (kB)", used / 1024.0);
  std::printf("%-44s %12.1f\n", "rebuild, all areas (CPU ms)", rebuild_cpu * 1000);
  std::printf("%-44s %12.1f\n", "rebuild, all areas (wall ms)", rebuild_wall * 1000);
  std::printf("%-44s %12.4f\n", "refresh thread (CPU s per s)", cpu / wall);
  std::printf("%-44s %12.1f\n", "insert requests per s", double(inserts) / wall);
  std::printf("%-44s %12.2f\n", "one date-and-time rendering (CPU ms)", render_ms);
  platform::set_box_root_for_tests("");
  ::nftw(
      root, [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
