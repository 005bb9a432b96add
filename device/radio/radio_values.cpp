// Checks of the values that reach AT commands and the Wi-Fi daemons' files.
#include "device/radio/radio_values.h"

namespace {

bool printable_ascii(const std::string& v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

bool at_value_ok(const std::string& value) {
  return !value.empty() && value.size() <= 63 && printable_ascii(value);
}

bool wifi_ssid_ok(const std::string& ssid) {
  if (ssid.empty() || ssid.size() > 32) return false;
  for (unsigned char c : ssid)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  return true;
}

bool wifi_passphrase_ok(const std::string& psk) {
  return psk.size() >= 8 && psk.size() <= 63 && printable_ascii(psk);
}
