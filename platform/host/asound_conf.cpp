// Host back end of the audio device seam: "default" is the project's tone
// plugin, declared in $ENCODERD_ROOT/asound.conf and found by libasound
// through ALSA_CONFIG_PATH. The file defines everything itself (no system
// alsa.conf), so the machine's sound set-up never plays a part.
#include "platform/audio_device.h"
#include "platform/host/asound_conf.h"
#include "platform/paths.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#ifndef ENCODERD_ALSA_PLUGIN
#error "ENCODERD_ALSA_PLUGIN names the tone plugin module"
#endif

namespace platform {
namespace {

std::string absolute_root() {
  const std::string& root = box_root();
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved)) return resolved;
  return root;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string asound_conf_path() { return absolute_root() + "/asound.conf"; }
std::string audio_control_path() { return absolute_root() + "/run/emu_audio.ctl"; }

std::string asound_conf_text() {
  std::string text;
  text += "# Written by encoderd in host mode: the emulated board's audio input.\n";
  text += "pcm.!default {\n";
  text += "  type encemu\n";
  text += "  control \"" + audio_control_path() + "\"\n";
  text += "  left_hz 500\n";
  text += "  right_hz 1500\n";
  text += "}\n";
  text += "pcm_type.encemu {\n";
  text += "  lib \"" ENCODERD_ALSA_PLUGIN "\"\n";
  text += "}\n";
  return text;
}

void audio_device_prepare() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::string conf = asound_conf_path();
  make_parent_dirs(audio_control_path());
  std::string text = asound_conf_text();
  if (read_file(conf) != text) {
    std::string tmp = conf + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::rename(tmp.c_str(), conf.c_str());
  }
  const char* current = std::getenv("ALSA_CONFIG_PATH");
  if (!current || conf != current) ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
}

}  // namespace platform
