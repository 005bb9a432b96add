// The web login: which paths need it, and Basic and Digest credentials.
//
// Digest uses realm "quib" and qop "auth" with a fresh random nonce in every
// challenge. A nonce carries its issue time and a keyed MAC, so the server
// keeps no table: a nonce it did not issue, or one older than its life, is
// refused, and the client is challenged again with a new one.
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

// The expected response for the configured login, compared with the client's.
// The nonce must be one this process issued and still alive, and uri must be
// the request's own target.
bool digest_response_ok(const std::string& method, const std::string& request_uri, const digest_fields& fields);

// A new nonce (hex text) and its check.
std::string digest_new_nonce();
bool digest_nonce_fresh(std::string_view nonce);

// The whole 401 reply with a new nonce.
std::string digest_challenge();

std::string md5_hex_text(std::string_view text);
