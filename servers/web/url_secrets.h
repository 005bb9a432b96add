// Secrets inside configured URLs, for the getters and setters.
//
// The getters show such URLs with the secrets blanked (blank_url_secrets); a
// setter that gets a URL back restores each blanked secret from the stored
// URL, so a page that posts back what it read changes nothing.
#pragma once
#include <string>
#include <string_view>

#include "core/url_secrets.h"

// What a setter stores when sent arrives for a URL that holds stored: sent,
// with each secret that sent leaves empty taken from stored, provided sent
// points where stored points (same scheme, user, host, port and, for RTMP,
// application path). A secret sent with a value, and any URL that points
// elsewhere, are taken as sent.
std::string restore_url_secrets(std::string_view sent, std::string_view stored);
