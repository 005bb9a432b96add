// The web login: which paths need it, and Basic and Digest credentials.
//
// Digest uses realm "quib" and qop "auth" with a fresh nonce in every
// challenge. A nonce carries its issue time and number and a MAC under a
// random key of the process, so a nonce this process did not issue, or one
// past its life, is known at once without any memory of it. The web server
// remembers only the nonces clients have used, with the highest nonce count
// used with each (RFC 7616): a header sent again unchanged, or with a count
// not above the last one, is refused. The table is bounded; a nonce past its
// life, or one that a full table has had to forget, is answered with a new
// challenge marked stale, so a client that knows the password retries at once;
// so is a right answer for a nonce an earlier start of the box issued (its key
// is gone with it, so the nonce has the box's form but not this key's MAC).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "servers/web/http_parse.h"

// How long a Digest nonce is accepted after it was issued.
constexpr int64_t digest_nonce_life_ms = 300 * 1000;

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
// configured login, and the nonce one that this server issued, still alive,
// used with a count above any count it was used with before.
digest_result digest_check(const std::string& method, const std::string& request_uri, const digest_fields& fields);
bool digest_response_ok(const std::string& method, const std::string& request_uri, const digest_fields& fields);

// How many used web nonces are remembered; the earliest issued is forgotten
// first. Challenges take no room in it.
constexpr size_t digest_nonce_table_size = 1024;

// A new nonce (hex text) and its check of origin and age; used by the RTSP
// server too, which keeps no counts.
std::string digest_new_nonce();
// What a nonce a client sends back is: one this process issued and still
// takes; one of the box's form that is past its life or was made under an
// earlier start's key, which is never taken, but a right answer for it earns
// a new challenge marked stale (the client knows the password, only the nonce
// is old: a browser retries without asking its user again); or no nonce of
// the box's at all.
enum class nonce_origin { alive, stale, foreign };
nonce_origin digest_nonce_origin(std::string_view nonce);
// Compares a response with the expected one in constant time.
bool digest_response_matches(const std::string& want, const std::string& sent);

// The whole 401 reply with a new nonce; stale adds "stale=true".
std::string digest_challenge(bool stale = false);

std::string md5_hex_text(std::string_view text);
