// Small text conversions shared by the configuration and the device services.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// The bytes as lower-case hex digits, two to a byte.
std::string lower_hex(const unsigned char* bytes, size_t n);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as
// "%XX" (upper-case hex): fit for one segment of a URL path, a query value or
// a form value.
std::string percent_encoded(std::string_view text);

// Every "%hh" (either letter case) as its byte; a "%" without two hex digits
// after it stays as it is, and so does "+".
std::string percent_decoded(std::string_view text);
