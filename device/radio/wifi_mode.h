// The Wi-Fi interface as an access point (hostapd and udhcpd) or as a station
// joining one of three configured networks (wpa_supplicant), with the
// station's supervisor thread "route_check". start_wifi runs at start-up and
// from the system settings setter, after stop_wifi_services.
#pragma once
#include "core/config/box_config.h"

#include <string>

// The kept hotspot template, the file made from it and the station file.
extern const char* const hostapd_template_path;  // "/tmp/hostapd.conf"
extern const char* const hostapd_conf_path;
extern const char* const wpa_supplicant_conf_path;  // "/tmp/wpa_supplicant.conf"

void start_wifi();
void start_wifi_ap();
// Fills the template into the hostapd file; false (nothing written) when a
// setting is not fit for the file or the template is missing.
bool write_hostapd_conf();
void start_wifi_station();
void apply_wifi_profile(const std::string& ssid);
bool wifi_check_ssid();
void route_check_reset();
void stop_wifi_services();

// The file texts, from values that pass their checks. A value that does not
// is left out (its profile, or the whole hotspot file: false), logged
// without the pass phrase.
bool hostapd_conf_text(const std::string& template_text, const std::string& essid, const std::string& psk,
                       uint32_t channel, const std::string& hw_mode, std::string& out);
std::string wpa_supplicant_conf_text(const wifi_profile profiles[3]);

// The supervisor: one thread for the life of the process.
void route_check();
bool route_check_running();
int route_check_passes();
// The end of the process, tests: asks the supervisor to end after its current
// pause and waits for it.
// The caller keeps the clock moving if it installed a manual one.
void route_check_stop();
// Tests: forgets the cached SSID and the flags.
void wifi_mode_reset();
