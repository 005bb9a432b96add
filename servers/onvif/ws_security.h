// The WS-Security UsernameToken of an ONVIF request (PasswordDigest form).
//
// A token proves the web login when its user is the configured one and its
// digest, Base64(SHA-1(nonce + created + password)), is right. Created must
// lie within username_token_window_s of the box's clock, and a nonce used in
// an accepted token is refused when its bytes come again within that window,
// however they are spelt, so a captured request cannot be played back later.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

constexpr int64_t username_token_window_s = 300;

struct username_token {
  bool present = false;  // the request carries a UsernameToken
  std::string username;
  std::string password;
  std::string password_type;  // the Type attribute's text, as sent
  std::string nonce;          // Base64, as sent
  std::string created;
};

// The token of the request's Security header, by local names (any prefix).
username_token read_username_token(std::string_view body);

enum class token_check {
  accepted,
  absent,
  bad_form,      // not a digest, missing or undecodable parts
  wrong,         // unknown user or wrong digest
  out_of_time,   // Created too far from now
  replayed,      // nonce seen within the window
};

// Checks the token against the configured login and the box's clock; an
// accepted token's nonce is remembered for the window.
token_check check_username_token(const username_token& token);

// Seconds since the epoch of an xsd:dateTime in UTC ("...Z", "+00:00" or no
// zone); false when the text is no such time.
bool parse_utc_time(std::string_view text, int64_t& seconds);

// Forgets the remembered nonces (tests).
void reset_username_token_nonces();
