// Hands the network servers the device services' answers and actions.
#include "device/device_services.h"
#include "device/net/lease_tracker.h"
#include "device/net/wifi_status.h"
#include "device/panel/panel_leds.h"
#include "device/probe/ping_status.h"
#include "servers/device_queries.h"

void install_device_queries() {
  server_device_hooks h;
  h.apply_time_zone = apply_time_zone;
  h.start_ntp = start_ntp;
  h.start_wifi = start_wifi;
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
  install_server_device_hooks(h);
}
