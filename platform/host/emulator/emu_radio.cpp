// The emulated board's radios: the 4G modem, and the files its image ships
// for the Wi-Fi access point (the hotspot template the firmware fills in).
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_modem.h"
#include "platform/paths.h"

#include <cstdio>
#include <mutex>
#include <sys/stat.h>

namespace emu {

// What the box image carries as /tmp/hostapd.conf: the firmware fills in the
// placeholders. No control socket: nothing on the box talks to hostapd.
const char* const hostapd_template = R"(interface=wlan0
driver=nl80211
ssid=%%ssid%%
hw_mode=%%hw_mode%%
channel=%%channel%%
ieee80211n=1
wmm_enabled=1
auth_algs=1
ignore_broadcast_ssid=0
wpa=2
wpa_passphrase=%%password%%
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
)";

void lay_hostapd_template(const std::string& box_path) {
  std::string path = platform::box_path(box_path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  platform::make_parent_dirs(path);
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(hostapd_template, f);
    std::fclose(f);
  }
}

void install_radio() {
  static std::once_flag once;
  std::call_once(once, [] {
    lay_hostapd_template("/tmp/hostapd.conf");
    install_modem();
  });
}

}  // namespace emu
