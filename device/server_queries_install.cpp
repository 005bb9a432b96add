// Hands the network servers the device services' answers and actions.
#include "core/config/device_facts.h"
#include "device/device_services.h"
#include "device/net/lease_tracker.h"
#include "device/net/wifi_status.h"
#include "device/panel/panel_leds.h"
#include "device/probe/ping_status.h"
#include "device/radio/g4_modem.h"
#include "device/radio/serial_ports.h"
#include "device/radio/wifi_mode.h"
#include "outputs/publish/push_check.h"
#include "servers/device_queries.h"

// Connects the network servers to the device code without the servers calling it directly. It
// collects the device functions in one hook table, hands the table over in a single call, then
// gives the push check its own two hooks. The servers can use these answers and actions only after
// this has run.
void install_device_queries() {
  server_device_hooks h;
  h.apply_time_zone = apply_time_zone;
  h.start_ntp = start_ntp;
  h.start_wifi = start_wifi;
  h.stop_wifi_services = stop_wifi_services;
  h.route_check_reset = route_check_reset;
  h.tty_cmd_learning = tty_cmd_learning;
  h.get_if_traffic_kb = get_if_traffic_kb;
  // get_g4_status fills five separate variables while the hook passes one view, so the lambda
  // spreads the view's fields over the arguments. The Wi-Fi status hook below does the same.
  h.get_g4_status = [](g4_status_view& v) {
    get_g4_status(v.mode, v.signal, v.dial_state, v.online_seconds, v.last_error);
  };
  h.get_g4_imei = get_g4_imei;
  h.get_wifi_scan_xml = get_wifi_scan_xml;
  h.get_wifi_status = [](wifi_status_view& v) { get_wifi_status(v.state, v.ssid, v.ip, v.freq, v.level); };
  h.get_g4_lease_ip = get_g4_lease_ip;
  h.get_g4_lease_gateway = get_g4_lease_gateway;
  h.get_wifi_ip = get_wifi_ip;
  h.get_wifi_netmask = get_wifi_netmask;
  h.get_wifi_gateway = get_wifi_gateway;
  h.request_network_apply = request_network_apply;
  h.get_video_online = get_video_online;
  h.get_audio_online = get_audio_online;
  h.get_ping_status = get_ping_status;
  // Comes after the last assignment, so the servers receive the complete table.
  install_server_device_hooks(h);
  // The push check skips its probe while an enabled 4G link is down.
  set_push_check_hooks({g4_is_connected, get_eth0_ip});
}
