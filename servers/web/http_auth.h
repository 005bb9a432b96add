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

// What the login switches say of a request, read together under the
// configuration lock.
struct path_login {
  bool required = false;      // the decision table: the path needs the login
  bool switched_off = false;  // http_no_auth
};
// path is already cleaned; head is the request head (the User-Agent decides
// "/" for Edge).
path_login path_login_of(std::string_view path, std::string_view head);
bool auth_required(std::string_view path, std::string_view head);

// The whole 401 reply with a new nonce; stale adds "stale=true".
std::string digest_challenge(bool stale = false);
