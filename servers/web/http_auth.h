// The web login: which paths need it, and the challenge of a request that
// does not prove it.
//
// Basic and Digest credentials are checked by servers/net (box_login.h,
// digest_check.h), the one check that the web, HTTPS, ONVIF and RTSP
// servers share; the web's callers reach them through here. Digest uses a
// fresh nonce in every challenge; a right answer refused only for its nonce
// or its count is answered with a new challenge marked stale, so a client
// that knows the password retries at once.
#pragma once
#include <string>
#include <string_view>

#include "servers/net/box_login.h"
#include "servers/net/digest_check.h"
#include "servers/web/http_parse.h"

// The decision table: does this path (already cleaned) need the login?
// head is the request head (the User-Agent decides "/" for Edge).
bool auth_required(std::string_view path, std::string_view head);

// The whole 401 reply with a new nonce; stale adds "stale=true".
std::string digest_challenge(bool stale = false);
