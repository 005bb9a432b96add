// The box's one login (html_username and html_password), as the web, HTTPS,
// ONVIF and RTSP servers compare what a client gives with it, and Basic
// credentials decoded.
#pragma once
#include <string>
#include <string_view>

// The configured login, both texts read together under the configuration
// lock.
struct box_login {
  std::string user;
  std::string password;
};
box_login configured_login();
// http_no_auth: the switch that opens what only the login's switches guard.
bool login_switched_off();

// The user is non-empty and both equal the configured login (the password
// compared in constant time), whatever http_no_auth says: what files holding
// settings, keys or logs ask for.
bool login_matches(const std::string& user, const std::string& password);
// True when http_no_auth is set, or login_matches.
bool credentials_match(const std::string& user, const std::string& password);

// The value is Basic credentials: it begins with the scheme, in any letter
// case (RFC 7235), and a blank.
bool is_basic_auth(std::string_view value);
// The scheme of an Authorization value, read as is_basic_auth reads it. Any
// other scheme (Bearer, Negotiate, ...) proves nothing of the box's login and
// weighs no password: refused, and no wrong login.
enum class login_scheme { basic, digest, other };
login_scheme login_scheme_of(std::string_view value);
// Splits the decoded "user:password" of a Basic value; the password keeps any
// further colons.
bool basic_auth_decode(std::string_view value, std::string& user, std::string& password);
std::string base64_decode(std::string_view text);
