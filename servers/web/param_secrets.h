// Which request parameters carry secrets, by what the setters' table knows of
// each: a secret setting (a password, key, token or signature), or a URL
// that can hold one (see core/url_secrets.h).
//
// Names outside the table that a login or a setter's own step reads
// ("pass", "old_password", "wifi_psk"), and the query items of a URL sent
// unencoded ("token", "cid", "streamid"), count by their words.
#pragma once
#include <optional>
#include <string>
#include <string_view>

enum class param_secret { none, whole, url };

param_secret secret_of_param(std::string_view name);

// What a log line shows for the (decoded) value of the named parameter in
// place of what was sent: "***" for a secret; for a URL, the URL with each
// secret part "***" (and the whole value "***" when it is no URL the box
// can tell apart). Nothing for any other parameter.
std::optional<std::string> log_value_of(std::string_view name, std::string_view value);
