// Access-point and station start of the Wi-Fi interface, and the profile
// applied when the station joins a network.
#include "device/radio/wifi_mode.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/validate.h"
#include "device/net/lease_tracker.h"
#include "device/net/wifi_status.h"
#include "device/net/wired_network.h"
#include "device/panel/panel_leds.h"
#include "device/radio/wifi_state.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <unistd.h>

// Writes the Wi-Fi daemons' configuration files from the box settings and starts the daemons by
// command line. start_wifi picks access point or station; once a station has joined,
// wifi_check_ssid calls apply_wifi_profile if the shared state in wifi_state asks for it. Hotspot
// settings and profiles are read under config_mutex, and the lock is released before files are
// written or commands run. stop_wifi_services ends the daemons and comes before a new start.
const char* const hostapd_template_path = "/tmp/hostapd.conf";
const char* const hostapd_conf_path = "/tmp/hostapd_ap.conf";
const char* const wpa_supplicant_conf_path = "/tmp/wpa_supplicant.conf";

namespace {

// The whole command line goes to the log, so pass phrases must travel in the configuration files
// and not in a command.
void run_logged(const std::string& command) {
  log_info("%s", command.c_str());
  platform::run_command(command);
}

bool wifi_fitted_and_enabled() {
  const box_config& b = box_cfg();
  return b.wifi_enable && b.wifi_dev_exist;
}

// An unfit name comes back empty. The name becomes part of command lines, so the callers test for
// empty before they build an ifconfig command.
std::string wifi_ifname() {
  std::string name = config_text(box_cfg().wifi_ifname);
  return is_interface_name(name) ? name : std::string();
}

}  // namespace

bool write_hostapd_conf() {
  // The template stays as it is, so settings changed later take effect at
  // the next start.
  std::string template_text = read_whole_file(platform::box_path(hostapd_template_path));
  if (template_text.empty()) {
    log_error("hostapd template %s is missing", hostapd_template_path);
    return false;
  }
  std::string essid, psk, hw_mode;
  uint32_t channel;
  {
    // One lock around the four copies keeps them from the same moment, so a new name is not paired
    // with an old pass phrase.
    config_lock lock(config_mutex());
    const box_config& b = box_cfg();
    essid = b.wifi_hostap_essid;
    psk = b.wifi_hostap_psk;
    hw_mode = b.wifi_hostap_hw_mode;
    channel = b.wifi_hostap_channel;
  }
  std::string text;
  if (!hostapd_conf_text(template_text, essid, psk, channel, hw_mode, text)) return false;
  std::string path = platform::box_path(hostapd_conf_path);
  platform::make_parent_dirs(path);
  // Mode 0600 because the text holds the pass phrase in the clear.
  if (!write_file_atomic(path, text, 0600)) log_error("open file %s failed", hostapd_conf_path);
  return true;
}

void start_wifi_ap() {
  if (!write_hostapd_conf()) {
    log_error("Wi-Fi access point not started");
    return;
  }
  run_logged(std::string("hostapd -B ") + hostapd_conf_path);
  std::string ifname = wifi_ifname();
  std::string address = config_text(box_cfg().wifi_ap_mode_ip);
  if (!ifname.empty() && is_ipv4(address)) run_logged("ifconfig " + ifname + " " + address);
  else log_error("wifi_ap_mode_ip is not an address, access point left unaddressed");
  // Started after ifconfig because udhcpd reads its interface's own address when it starts. -f
  // keeps it in the foreground, so the '&' is what lets this call return.
  run_logged("udhcpd -fS /tmp/udhcpd.conf &");
}

void start_wifi_station() {
  if (!wifi_fitted_and_enabled()) return;
  std::string ifname = wifi_ifname();
  if (ifname.empty()) return;
  run_logged("ifconfig " + ifname + " up");
  std::string text;
  {
    config_lock lock(config_mutex());
    // The profiles are read in place from the live settings, so the lock is held until the text is
    // built.
    text = wpa_supplicant_conf_text(box_cfg().wifi_profiles);
  }
  std::string path = platform::box_path(wpa_supplicant_conf_path);
  platform::make_parent_dirs(path);
  if (!write_file_atomic(path, text, 0600)) log_error("open file %s failed", wpa_supplicant_conf_path);
  // The driver list is tried in order: nl80211 first, wext if that does not work. -B puts the
  // daemon in the background.
  run_logged("/usr/sbin/wpa_supplicant -Dnl80211,wext -i" + ifname + " -c " + wpa_supplicant_conf_path + " -d -B");
}

void start_wifi() {
  if (!wifi_fitted_and_enabled()) return;
  if (box_cfg().wifi_ap_mode) {
    start_wifi_ap();
    wifi_state_forget_ssid();
    return;
  }
  // Requested before the station starts, so that joining the same network again still applies its
  // profile, whose address settings may have changed.
  wifi_state_request_reapply();
  start_wifi_station();
  start_route_check_once();
}

void apply_wifi_profile(const std::string& ssid) {
  if (!wifi_fitted_and_enabled()) return;
  std::string joined = ssid;
  // The compare with the profiles is byte for byte, so the name is decoded first.
  decode_hex_escapes(joined);
  wifi_profile profiles[3];
  {
    config_lock lock(config_mutex());
    for (int i = 0; i < 3; ++i) profiles[i] = box_cfg().wifi_profiles[i];
  }
  std::string ifname = wifi_ifname();
  for (int i = 0; i < 3; ++i) {
    const wifi_profile& p = profiles[i];
    // The first profile with this name wins; a second one with the same name is not reached.
    // Without a match nothing is changed.
    if (joined != p.essid) continue;
    box_cfg().wifi_index = uint32_t(i);
    // A valid fixed address is set even with DHCP on, and then serves until a lease replaces it. A
    // missing one is logged only when DHCP is off.
    if (!ifname.empty() && is_ipv4(p.ip) && is_netmask(p.netmask))
      run_logged("ifconfig " + ifname + " " + p.ip + " netmask " + p.netmask);
    else if (!p.dhcp_enable)
      log_error("wifi profile %d: address or netmask not valid, interface left as it is", i);
    if (p.dhcp_enable) {
      // The old client is ended first, so two do not work on the same interface.
      stop_udhcpc(ifname);
      start_udhcpc(ifname);
    } else {
      request_network_apply();
    }
    return;
  }
}

bool wifi_check_ssid() {
  std::string ssid;
  if (!wifi_is_connected(ssid)) return false;
  set_wifi_led(1);
  // An empty name must not go on: it would equal the empty essid of an unused profile.
  if (ssid.empty()) return false;
  if (wifi_state_needs_apply(ssid)) {
    apply_wifi_profile(ssid);
    // Recorded even when no profile matched, so an unknown network is not tried again on each
    // check.
    wifi_state_applied(ssid);
  }
  return true;
}

void stop_wifi_services() {
  run_logged("killall udhcpd");
  run_logged("killall hostapd");
  run_logged("killall wpa_supplicant");
  // The lease address of the station goes with it (removed here, not by a shell).
  ::unlink(platform::box_path("/tmp/wlan0_dhcp_ip").c_str());
  // killall only sends the signal; the pause gives the daemons time to exit before a start that
  // follows.
  platform::sleep_ms(200);
}
