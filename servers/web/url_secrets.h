// Secrets inside configured URLs: the password of a URL's user part, the
// stream key of an RTMP push URL (the last path segment and what follows it)
// and the "passphrase" of an SRT URL.
//
// The getters show such URLs with the secrets blanked; a setter that gets a
// URL back restores each blanked secret from the stored URL, so a page that
// posts back what it read changes nothing.
#pragma once
#include <string>
#include <string_view>

// The URL with every secret part made empty: "srt://h:9000?passphrase=&latency=200",
// "rtmp://h/live/", "rtmp://user:@h/live/".
std::string blank_url_secrets(std::string_view url);

// What a setter stores when sent arrives for a URL that holds stored: sent,
// with each secret that sent leaves empty taken from stored, provided sent
// points where stored points (same scheme, user, host, port and, for RTMP,
// application path). A secret sent with a value, and any URL that points
// elsewhere, are taken as sent.
std::string restore_url_secrets(std::string_view sent, std::string_view stored);
