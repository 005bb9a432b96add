// The Wi-Fi station's state and scan list, asked of wpa_supplicant through
// wpa_cli. Nothing is run unless wifi_enable and wifi_dev_exist are both set.
#pragma once
#include <cstddef>
#include <string>

// value = the text after the first occurrence of key up to the next "\n";
// unchanged when the key or that line feed is missing.
void get_key_value(const std::string& output, const std::string& key, std::string& value);
// Decodes wpa_cli's "\xHH" escapes in place; an escape of 0 (or of non-hex
// characters) adds nothing, and a text left empty becomes "Hidden Network".
void decode_hex_escapes(std::string& text);
bool is_valid_utf8(const unsigned char* bytes, size_t length);

// True when the station is associated (wpa_state COMPLETED).
bool wifi_is_connected(std::string& ssid);
// Fills what wpa_cli reports; outputs whose key is missing stay unchanged.
void get_wifi_status(std::string& state, std::string& ssid, std::string& ip, std::string& freq, std::string& level);
// Asks the daemon for a new scan (the output is not used).
void wifi_scan();
// Reads the scan results into a new current scan document.
void wifi_scan_results();
// A copy of the current scan document; "<wifi>\r\n</wifi>\r\n" before the first.
std::string get_wifi_scan_xml();
void clear_wifi_scan_cache();  // tests

// The interface's MAC as text ("%.2X:..."); false, text untouched, when it
// has none.
bool get_if_mac_text(const std::string& ifname, std::string& mac_text);
