// Files the board image ships, laid into a new root so that start-up finds
// them where the box has them: the resource templates in the working
// directory, the OSD font, the web directory, the record button's exported
// line, and the HTTPS certificate pair in /tmp that start-up copies into /box/.
#include "platform/host/emulator/emu_board_files.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/paths.h"

#include <cstdio>
#include <sys/stat.h>

namespace emu {
namespace {

// Live input: the HDMI source drives the pipeline.
const char* const live_template = R"(-- Video pipeline layout, live input.
_resource_ = {
	vin = { x = %%vi0_x%%, y = %%vi0_y%%, width = %%vi0_width%%, height = %%vi0_height%%, fps = %%vi0_fps%%, source = %%vsrc_id%% },
	vsrc = { { id = 0, enable = %%vsrc_0_status%% }, { id = 1, enable = %%vsrc_1_status%% } },
	vout = { width = %%vo_width%%, height = %%vo_height%% },
	canvas = {
		{ name = "%%canvas_0%%", width = %%main_width%%, height = %%main_height%%, fps = %%ve0_fps%% },
		{ name = "%%canvas_1%%", width = %%ve1_width%%, height = %%ve1_height%%, fps = %%ve1_fps%% },
		{ name = "%%canvas_2%%", width = %%ve2_width%%, height = %%ve2_height%%, fps = %%ve2_fps%% },
		{ name = "%%canvas_3%%", width = %%ve3_width%%, height = %%ve3_height%%, fps = %%ve3_fps%% },
		{ name = "preview", width = %%ve4_width%%, height = %%ve4_height%%, fps = %%ve4_fps%% },
	},
}
return _resource_
)";

// No signal: the pipeline runs from raw pictures in user memory.
const char* const no_signal_template = R"(-- Video pipeline layout, raw picture feed.
_resource_ = {
	vin = { x = %%vi0_x%%, y = %%vi0_y%%, width = %%vi0_width%%, height = %%vi0_height%%, fps = %%vi0_fps%%, source = %%vsrc_id%%, raw = 1 },
	vsrc = { { id = 0, enable = %%vsrc_0_status%% }, { id = 1, enable = %%vsrc_1_status%% } },
	vout = { width = %%vo_width%%, height = %%vo_height%% },
	canvas = {
		{ name = "%%canvas_0%%", width = %%main_width%%, height = %%main_height%%, fps = %%ve0_fps%% },
		{ name = "%%canvas_1%%", width = %%ve1_width%%, height = %%ve1_height%%, fps = %%ve1_fps%% },
		{ name = "%%canvas_2%%", width = %%ve2_width%%, height = %%ve2_height%%, fps = %%ve2_fps%% },
		{ name = "%%canvas_3%%", width = %%ve3_width%%, height = %%ve3_height%%, fps = %%ve3_fps%% },
		{ name = "preview", width = %%ve4_width%%, height = %%ve4_height%%, fps = %%ve4_fps%% },
	},
}
return _resource_
)";

// The start page of the web directory.
const char* const index_page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>encoderd</title></head>
<body><h1>encoderd</h1>
<p><a href="/get_version">version</a> &middot; <a href="/get_sys">system</a> &middot;
<a href="/get_output">outputs</a></p>
</body></html>
)";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void write_if_missing(const std::string& path, const char* text) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(text, f);
    std::fclose(f);
  }
}

// The box carries its OSD font as font.ttf in the working directory; host
// mode takes a font of the machine's font package (scripts/packages.txt).
const char* const host_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

void copy_if_missing(const std::string& path, const char* source) {
  if (exists(path)) return;
  FILE* in = std::fopen(source, "rb");
  if (!in) {
    std::fprintf(stderr, "emulator: no OSD font at %s\n", source);
    return;
  }
  std::string temp = path + ".part";
  if (FILE* out = std::fopen(temp.c_str(), "wb")) {
    char buf[65536];
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n;
    ok = std::fclose(out) == 0 && ok && !std::ferror(in);
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) std::remove(temp.c_str());
  }
  std::fclose(in);
}

}  // namespace

void install_board_files() {
  const std::string& root = platform::box_root();
  write_if_missing(root + "/config_t0.lua", no_signal_template);
  write_if_missing(root + "/config_t1.lua", live_template);
  copy_if_missing(root + "/font.ttf", host_font);
  std::string web = platform::box_path("/tmp/web/index.html");
  platform::make_parent_dirs(web);
  write_if_missing(web, index_page);
  // The board's start-up exports the record button's line, which rests high
  // (not pressed); the control socket's "gpio 51 0" presses it.
  std::string button = platform::box_path("/sys/class/gpio/gpio51/value");
  platform::make_parent_dirs(button);
  write_if_missing(button, "1\n");
  std::string cert = platform::box_path("/tmp/public.crt"), key = platform::box_path("/tmp/private.key");
  if (!exists(cert) || !exists(key)) {
    std::string err;
    if (!make_certificate_pair(cert, key, err)) std::fprintf(stderr, "emulator: HTTPS certificate: %s\n", err.c_str());
  }
}

}  // namespace emu
