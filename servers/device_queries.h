// What the network servers (web API, ONVIF, WS-Discovery) ask of the device
// services above them. The device layer installs its answers at start-up;
// until then (and in tests that install nothing) every query answers as noted
// and every action does nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// The 4G modem's state as the status report shows it.
struct g4_status_view {
  std::string mode;        // left as the caller set it while the modem sent none
  int signal = 0;
  int dial_state = 0;
  int64_t online_seconds = 0;
  int last_error = 0;
};

// The Wi-Fi station's state as wpa_supplicant reports it.
struct wifi_status_view {
  std::string state, ssid, ip, freq, level;
};

struct server_device_hooks {
  // Time zone and NTP client, applied at once by the setters.
  std::function<void()> apply_time_zone;
  std::function<void()> start_ntp;
  // Wi-Fi: stop the daemons, then bring the interface up in the configured mode.
  std::function<void()> stop_wifi_services;
  std::function<void()> start_wifi;
  // Back to the station checks' short interval (after a scan list was read).
  std::function<void()> route_check_reset;
  // The last scan list; empty hook: "<wifi>\r\n</wifi>\r\n".
  std::function<std::string()> get_wifi_scan_xml;
  std::function<void(wifi_status_view&)> get_wifi_status;
  // Serial-command learning: request 1 starts, 2 queries (-1 failed, 0 studying).
  std::function<int(uint32_t request, uint32_t index)> tty_cmd_learning;
  // Front panel flags; empty hooks: false.
  std::function<bool()> get_video_online;
  std::function<bool()> get_audio_online;
  // Internet reachability probe state; empty hook: 0.
  std::function<int()> get_ping_status;
  // An interface's byte counters in KiB; empty hook: 0 and 0.
  std::function<void(const std::string& ifname, uint64_t& rx_kb, uint64_t& tx_kb)> get_if_traffic_kb;
  std::function<void(g4_status_view&)> get_g4_status;
  std::function<std::string()> get_g4_imei;
  // Lease tracker getters; empty hooks: "" (Wi-Fi: "0.0.0.0").
  std::function<std::string()> get_g4_lease_ip;
  std::function<std::string()> get_g4_lease_gateway;
  std::function<std::string()> get_wifi_ip;
  std::function<std::string()> get_wifi_netmask;
  std::function<std::string()> get_wifi_gateway;
  // Re-apply leases, resolver and routes at the next poll.
  std::function<void()> request_network_apply;
};

// Replaces the hooks that are set; the others stay.
void install_server_device_hooks(const server_device_hooks& hooks);
// Back to the empty answers (tests).
void reset_server_device_hooks();

// The calls, each answering as noted above while its hook is empty.
namespace device_query {
void apply_time_zone();
void start_ntp();
void stop_wifi_services();
void start_wifi();
void route_check_reset();
std::string get_wifi_scan_xml();
void get_wifi_status(wifi_status_view& out);
int tty_cmd_learning(uint32_t request, uint32_t index);
bool get_video_online();
bool get_audio_online();
int get_ping_status();
void get_if_traffic_kb(const std::string& ifname, uint64_t& rx_kb, uint64_t& tx_kb);
void get_g4_status(g4_status_view& out);
std::string get_g4_imei();
std::string get_g4_lease_ip();
std::string get_g4_lease_gateway();
std::string get_wifi_ip();
std::string get_wifi_netmask();
std::string get_wifi_gateway();
void request_network_apply();
}  // namespace device_query
