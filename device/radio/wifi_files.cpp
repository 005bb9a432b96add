// The texts of the Wi-Fi daemons' configuration files.
#include "device/radio/wifi_mode.h"

#include "core/log.h"
#include "core/text_util.h"
#include "device/net/wifi_status.h"
#include "device/radio/radio_values.h"

namespace {

// Builds the daemons' configuration texts in memory from values handed in; writing them to disk is
// left to the caller. The hotspot text comes from a template whose placeholders are filled one by
// one through replace_first, which changes the first occurrence and leaves a text without the
// placeholder as it is. The station text is put together block by block, one for each usable
// profile. Unfit values are logged by setting or profile number, not by content, except for the
// channel number.
void replace_first(std::string& text, const std::string& placeholder, const std::string& value) {
  size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

bool hostapd_conf_text(const std::string& template_text, const std::string& essid, const std::string& psk,
                       uint32_t channel, const std::string& hw_mode, std::string& out) {
  // The checks run to the end instead of stopping at the first failure, so one call logs each
  // unfit setting. On false, out is untouched.
  bool ok = true;
  if (!wifi_ssid_ok(essid)) {
    log_error("wifi_hostap_essid is not a usable network name");
    ok = false;
  }
  if (!wifi_passphrase_ok(psk)) {
    log_error("wifi_hostap_psk must be 8 to 63 printable characters");
    ok = false;
  }
  if (hw_mode != "a" && hw_mode != "b" && hw_mode != "g") {
    log_error("wifi_hostap_hw_mode is not a, b or g");
    ok = false;
  }
  if (channel < 1 || channel > 196) {
    log_error("wifi_hostap_channel %u is not a channel", channel);
    ok = false;
  }
  if (!ok) return false;
  std::string text = template_text;
  replace_first(text, "%%ssid%%", essid);
  replace_first(text, "%%password%%", psk);
  replace_first(text, "%%channel%%", std::to_string(channel));
  replace_first(text, "%%hw_mode%%", hw_mode);
  out = text;
  return true;
}

// The control line is there even when no profile passes, so the result is never empty. One bad
// profile does not keep the others out.
std::string wpa_supplicant_conf_text(const wifi_profile profiles[3]) {
  std::string text = "ctrl_interface=/var/run/wpa_supplicant\n";
  for (int i = 0; i < 3; ++i) {
    const wifi_profile& p = profiles[i];
    // A profile without a network name asks for nothing.
    if (p.essid.empty()) continue;
    if (!wifi_ssid_ok(p.essid)) {
      log_error("wifi profile %d: the network name is not usable, profile left out", i);
      continue;
    }
    // An open network only when no pass phrase was given at all; a pass
    // phrase of the wrong length is a mistake, not a wish for no security.
    if (p.psk.empty()) {
      text += "network={\nssid=\"" + p.essid + "\"\nkey_mgmt=NONE\n}\n";
      continue;
    }
    if (!wifi_passphrase_ok(p.psk)) {
      log_error("wifi profile %d: the pass phrase must be 8 to 63 printable characters, profile left out", i);
      continue;
    }
    // The block names its network by ssid when the name is valid UTF-8 or no BSSID is given.
    // Another name is replaced by the BSSID, which must have 17 characters: six pairs of digits
    // and five separators.
    std::string name;
    const auto* bytes = reinterpret_cast<const unsigned char*>(p.essid.data());
    if (is_valid_utf8(bytes, p.essid.size()) || p.bssid.empty()) {
      name = "ssid=\"" + p.essid + "\"\n";
    } else if (is_mac_text(p.bssid) && p.bssid.size() == 17) {
      name = "bssid=" + p.bssid + "\n";
    } else {
      log_error("wifi profile %d: the BSSID is not usable, profile left out", i);
      continue;
    }
    text += "network={\n" + name +
            "key_mgmt=WPA-PSK\nproto=WPA RSN\npairwise=CCMP TKIP\ngroup=CCMP TKIP WEP104 WEP40\n"
            "psk=\"" + p.psk + "\"\n}\n";
  }
  return text;
}
