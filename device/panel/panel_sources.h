// What the front panel's pages read from the rest of the box. Start-up
// installs the answers (start_front_panel); tests install their own. A member
// left empty falls back on the built-in source noted beside it.
#pragma once
#include <functional>
#include <string>

struct panel_wifi_station {
  std::string ip;     // empty while not associated
  std::string level;  // as wpa_supplicant reports it
};

struct panel_sources {
  std::function<bool()> no_signal;                        // is_no_signal
  std::function<int(int stream)> rtmp_state;              // muxer_get_rtmp_state: 0 connected
  std::function<int(int stream)> srt_state;               // muxer_get_srt_state: 0 connected
  std::function<void(panel_wifi_station&)> wifi_station;  // get_wifi_status
  std::function<std::string()> wifi_netmask;              // get_wifi_netmask
  std::function<std::string()> wifi_gateway;              // get_wifi_gateway
  std::function<int()> internet_status;                   // get_ping_status
};

// Replaces every source (empty members: the built-in ones).
void set_panel_sources(panel_sources sources);
panel_sources current_panel_sources();
