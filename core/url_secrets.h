// Secrets inside configured URLs: the password of a URL's user part, the
// stream key of an RTMP push URL (the last path segment and what follows it)
// and the "passphrase" of an SRT URL. Log lines and replies show such URLs
// with these parts blanked or masked.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class url_secret_kind { user_password, stream_key, passphrase };

struct url_secret_span {
  url_secret_kind kind;
  size_t from;
  size_t to;
};

// The secret parts of a URL, in the order they appear.
std::vector<url_secret_span> find_url_secrets(std::string_view url);

// The URL with every secret part made empty: "srt://h:9000?passphrase=&latency=200",
// "rtmp://h/live/", "rtmp://user:@h/live/".
std::string blank_url_secrets(std::string_view url);

// The URL with the text of every secret part replaced by with.
std::string mask_url_secrets(std::string_view url, std::string_view with);
