// Secrets inside configured URLs, for the getters and setters.
//
// The getters show such URLs with each secret masked (mask_url_secrets); a
// setter that gets a URL back puts each stored secret back where the page
// left its marker, so a page that posts back what it read changes nothing.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/url_secrets.h"

// What a setter stores when sent arrives for a URL that holds stored: sent,
// with each secret that sent gives as the marker taken from the same place of
// stored (the same part, or the same query item or stream id field, counted
// in order among those of its name). A secret sent with another value is
// taken as sent. Nothing when a marker stands for no stored secret: sent
// points elsewhere than stored (another scheme, user, host, port or path, an
// RTMP stream key aside), or stored holds no secret in that place; the
// secret must then be given again, never stored as the marker.
std::optional<std::string> restore_url_secrets(std::string_view sent, std::string_view stored);
