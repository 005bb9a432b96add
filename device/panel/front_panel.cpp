// The two displays and the pages built from the box's state.
#include "device/panel/front_panel.h"

#include "capture/no_signal.h"
#include "core/config/config.h"
#include "device/net/lease_tracker.h"
#include "device/net/wifi_status.h"
#include "device/panel/panel_leds.h"
#include "device/panel/panel_sources.h"
#include "device/probe/ping_status.h"
#include "outputs/publish/srt_streams.h"
#include "outputs/publish_threads.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// Turns configuration, input flags and link states into text pages and hands them to the two
// displays. On each tick oled_tick draws the small display, rebuilds the large one's changing
// pages and then draws one of them; the LAN page is set separately through oled_set_lan. State
// from other modules comes through panel_sources, whose empty members are filled in whenever a
// copy is taken. The displays and the installed sources have separate locks, and page contents are
// protected by each oled_panel itself.
std::mutex displays_mutex;
std::unique_ptr<oled_panel> small_display;
std::unique_ptr<oled_panel> large_display;
int wifi_page_calls = 0;  // timer thread

std::mutex sources_mutex;
panel_sources installed_sources;

// Works on a copy, so installed_sources keeps its empty members and the built-in functions are
// chosen afresh on each read.
panel_sources with_defaults(panel_sources s) {
  if (!s.no_signal) s.no_signal = is_no_signal;
  if (!s.rtmp_state) s.rtmp_state = muxer_get_rtmp_state;
  if (!s.srt_state) s.srt_state = muxer_get_srt_state;
  if (!s.wifi_station) {
    s.wifi_station = [](panel_wifi_station& w) {
      std::string state, ssid, freq;
      // Only the address and level are kept. A key that wpa_cli does not report leaves its field
      // as it was, which for a fresh panel_wifi_station is empty.
      get_wifi_status(state, ssid, w.ip, freq, w.level);
    };
  }
  if (!s.wifi_netmask) s.wifi_netmask = get_wifi_netmask;
  if (!s.wifi_gateway) s.wifi_gateway = get_wifi_gateway;
  if (!s.internet_status) s.internet_status = get_ping_status;
  return s;
}

// The longest text built here, "RTMP1:Connecting", is exactly the 16 characters a display line
// holds; longer wording would be cut off on the screen.
std::string numbered(const char* kind, int m, const char* rest) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%d%s", kind, m, rest);
  return text;
}

}  // namespace

void set_panel_sources(panel_sources sources) {
  std::lock_guard<std::mutex> lock(sources_mutex);
  installed_sources = std::move(sources);
}

panel_sources current_panel_sources() {
  std::lock_guard<std::mutex> lock(sources_mutex);
  // Returning a copy lets callers run the sources after sources_mutex is released, so a slow
  // source does not hold up set_panel_sources.
  return with_defaults(installed_sources);
}

oled_panel& get_oled12832() {
  std::lock_guard<std::mutex> lock(displays_mutex);
  if (!small_display) small_display = std::make_unique<oled_panel>("/dev/oled12832", 2);
  return *small_display;
}

oled_panel& get_oled12864() {
  std::unique_lock<std::mutex> lock(displays_mutex);
  if (large_display) return *large_display;
  large_display = std::make_unique<oled_panel>("/dev/oled12864", 4);
  oled_panel& panel = *large_display;
  // displays_mutex is not recursive. Releasing it before the pages are built lets the state
  // sources called there use the display getters without deadlock. Another thread may therefore
  // get this panel before its first pages are stored.
  lock.unlock();
  build_rtmp_pages(panel);
  return panel;
}

void oled_tick() {
  get_oled12832().draw_next();
  oled_panel& large = get_oled12864();
  // With no large display the page builders are skipped, and with them the Wi-Fi and ping queries.
  if (!large.present()) return;
  build_av_page(large);
  build_rtmp_pages(large);
  build_wifi_page(large);
  build_network_page(large, current_panel_sources().internet_status());
  large.draw_next();
}

void oled_set_lan(const char* ip, const std::string& netmask, const std::string& gateway) {
  oled_panel& small = get_oled12832();
  // The small display shows two lines, so the page holds only a title and the address.
  if (ip && small.present()) small.set_page(page_lan, " LOCAL IP:", std::string(" ") + ip, "", "");
  oled_panel& large = get_oled12864();
  if (ip) set_lan_page(large, ip, netmask, gateway);
}

void set_lan_page(oled_panel& panel, const std::string& ip, const std::string& netmask, const std::string& gateway) {
  panel.set_page(page_lan, box_cfg().dhcp_enable ? "DHCP LAN" : "Static LAN", ip, netmask, gateway);
}

void build_av_page(oled_panel& panel) {
  const group_config& g = group_cfg();
  panel_sources src = current_panel_sources();
  char format[48];
  // Gives for example "1920x1080p@60". Without a signal the configured size stays and the rate
  // becomes 0: "1920x1080p@0".
  std::snprintf(format, sizeof format, "%ux%u%s%u", unsigned(g.vi_cap_width), unsigned(g.vi_cap_height),
                g.vi_cap_interlaced ? "i@" : "p@", src.no_signal() ? 0u : unsigned(g.vi_cap_framerate));
  panel.set_page(page_av, get_video_online() ? "Video Online" : "Video Offline", format,
                 get_audio_online() ? "Audio Online" : "Audio Offline",
                 g.ai_samplerate == 48000 ? "48000Hz" : "44100HZ");
}

void build_rtmp_pages(oled_panel& panel) {
  const group_config& g = group_cfg();
  panel_sources src = current_panel_sources();
  std::string rtmp[9], srt[9];
  bool any_rtmp = false, any_srt = false;
  // m is the number shown to the user, counted from 1; the configuration and the state sources
  // count from 0.
  for (int m = 1; m <= 9; ++m) {
    const stream_config& s = g.streams[m - 1];
    if (s.rtmp_publish_enable) {
      any_rtmp = true;
      rtmp[m - 1] = numbered("RTMP", m, src.rtmp_state(m - 1) == 0 ? ":Connected" : ":Connecting");
    } else {
      rtmp[m - 1] = numbered("RTMP", m, ":Disabled");
    }
    if (s.srt_publish_enable) {
      any_srt = true;
      srt[m - 1] = numbered("SRT", m, src.srt_state(m - 1) == 0 ? ":Connected" : ":Connecting");
    } else {
      srt[m - 1] = numbered("SRT", m, ":Disabled");
    }
  }
  // The page exists only while some stream has this kind of publishing enabled, so an unused
  // protocol takes no turn in the rotation.
  if (any_rtmp) panel.set_page(page_rtmp, rtmp[0], rtmp[1], rtmp[2], rtmp[3]);
  else panel.remove_page(page_rtmp);
  if (any_srt) panel.set_page(page_srt, srt[0], srt[1], srt[2], srt[3]);
  else panel.remove_page(page_srt);
}

std::string wifi_level_percent(const std::string& level) {
  // No reading (a station that is not associated has no access point to
  // measure): no signal.
  char* end = nullptr;
  long reading = std::strtol(level.c_str(), &end, 10);
  // strtol leaves end at the start when it finds no number, which tells empty text from a real
  // reading of 0.
  if (end == level.c_str()) return "0%";
  int dbm = int(reading);
  // A reading of 200 becomes -56, which passes the three lower limits, misses -55 and gives "75%";
  // 201 becomes -55 and gives "100%".
  if (dbm > 0) dbm -= 256;  // a negative dBm value read as unsigned
  if (dbm < -88) return "0%";
  if (dbm < -78) return "25%";
  if (dbm < -67) return "50%";
  if (dbm >= -55) return "100%";
  return "75%";
}

void build_wifi_page(oled_panel& panel) {
  const box_config& b = box_cfg();
  if (!b.wifi_dev_exist || !b.wifi_enable) return;
  // The counter moves only while Wi-Fi is present and enabled. Its first call builds the page, the
  // second is skipped, and so on, which halves the number of station queries.
  if (wifi_page_calls++ % 2 != 0) return;  // every other refresh
  if (b.wifi_ap_mode) {
    panel.set_page(page_wifi, "AP MODE WIFI", config_text(b.wifi_ap_mode_ip), "", "");
    return;
  }
  panel_sources src = current_panel_sources();
  panel_wifi_station w;
  src.wifi_station(w);
  std::string l1 = "WIFI      " + wifi_level_percent(w.level);
  if (!w.ip.empty()) panel.set_page(page_wifi, l1, w.ip, src.wifi_netmask(), src.wifi_gateway());
  else panel.set_page(page_wifi, l1, "CONNECTING", "", "");
}

void build_network_page(oled_panel& panel, int internet_status) {
  // Before any probe there is no result to show, so the page is dropped; a status not listed below
  // still shows, as "Unknown".
  if (internet_status == ping_not_probed) {
    panel.remove_page(page_internet);
    return;
  }
  const char* text = "Unknown";
  switch (internet_status) {
    case ping_reachable: text = "Internet OK"; break;
    case ping_dns_failed: text = "DNS Failed"; break;
    case ping_lan_only: text = "LAN Only"; break;
    case ping_gateway_failed: text = "Gateway Failed"; break;
  }
  panel.set_page(page_internet, "Network:", text, "", "");
}

void reset_front_panel() {
  // Destroying the panels invalidates every reference the getters have returned, so nothing may
  // still be using one.
  std::lock_guard<std::mutex> lock(displays_mutex);
  small_display.reset();
  large_display.reset();
  wifi_page_calls = 0;
}
