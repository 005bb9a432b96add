// Small text conversions shared by the configuration and the device services.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Six bytes as "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X" (upper-case hex, 17 characters).
std::string mac_to_text(const uint8_t bytes[6]);

// Keeps ASCII letters, digits and '-', drops leading '-', collapses runs of
// '-', cuts to 63 characters and drops trailing '-'; may give "".
std::string sanitize_hostname(const std::string& text);

// The pieces between the separators, empty ones included ("a::b" gives
// "a", "", "b"; "" gives one empty piece).
std::vector<std::string> split_at(const std::string& text, char sep);

// A value that fits on one box.ini line: no CR, LF or NUL.
bool is_single_line(const std::string& text);

// Six two-digit hex numbers separated by ':' (either letter case).
bool is_mac_text(const std::string& text);
