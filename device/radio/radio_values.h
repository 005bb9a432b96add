// Checks of the settings that go into AT commands and the Wi-Fi daemons'
// files, where a quote or a line break would change the command or add a
// line of its own.
#pragma once
#include <string>

// An AT string argument (APN, dial-up user or password): 1 to 63 printable
// ASCII characters, no double quote or backslash.
bool at_value_ok(const std::string& value);
// A network name for hostapd or wpa_supplicant: 1 to 32 bytes, no control
// character, double quote or backslash.
bool wifi_ssid_ok(const std::string& ssid);
// A WPA pass phrase: 8 to 63 printable ASCII characters, no double quote or
// backslash.
bool wifi_passphrase_ok(const std::string& psk);
