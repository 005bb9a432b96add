// The web login: which paths need it, and Basic and Digest credentials.
//
// Digest uses realm "quib" and qop "auth" with a fresh nonce in every
// challenge; its nonces, and the one table of those used that web and RTSP
// share, are servers/net/digest_nonces.h's: a header sent again unchanged
// on another connection, or with a count not above the last one, is refused.
// A nonce past its life, or one that a full table has had to forget, is
// answered with a new challenge marked stale, so a client that knows the
// password retries at once; so is a right answer for a nonce an earlier
// start of the box issued (its key is gone with it, so the nonce has the
// box's form but not this key's MAC).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "servers/net/digest_nonces.h"
#include "servers/web/http_parse.h"

// The decision table: does this path (already cleaned) need the login?
// head is the request head (the User-Agent decides "/" for Edge).
bool auth_required(std::string_view path, std::string_view head);

// True when http_no_auth is set, or the user is non-empty and both equal the
// configured login.
bool credentials_match(const std::string& user, const std::string& password);
// The same comparison whatever http_no_auth says: what files holding
// settings, keys or logs ask for.
bool login_matches(const std::string& user, const std::string& password);

bool is_basic_auth(std::string_view value);
// Splits the decoded "user:password" of a Basic value; the password keeps any
// further colons.
bool basic_auth_decode(std::string_view value, std::string& user, std::string& password);
std::string base64_decode(std::string_view text);

std::string digest_field(std::string_view value, std::string_view name);

struct digest_fields {
  std::string username;
  std::string uri;
  std::string nc;
  std::string cnonce;
  std::string qop;
  std::string response;
  std::string nonce;
};
digest_fields digest_auth_fields(std::string_view value);

// The outcome of a Digest check.
enum class digest_result {
  accepted,
  refused,  // wrong or missing fields, a wrong response, a replayed count
  stale,    // the response is right, but the nonce expired, was forgotten, or was
            // made by an earlier start of the box
};

// The Digest check of the web server: the username must be the configured
// one, uri the request's own target, the response the one expected for the
// configured login, and the nonce one that this box issued, still alive,
// used with a count above any count it was used with before (or the same
// count on the connection whose event is delivered now, which used it).
digest_result digest_check(const std::string& method, const std::string& request_uri, const digest_fields& fields);
bool digest_response_ok(const std::string& method, const std::string& request_uri, const digest_fields& fields);

// Compares a response with the expected one in constant time.
bool digest_response_matches(const std::string& want, const std::string& sent);

// The whole 401 reply with a new nonce; stale adds "stale=true".
std::string digest_challenge(bool stale = false);

std::string md5_hex_text(std::string_view text);
