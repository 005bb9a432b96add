// Digest answers checked against the configured login and the nonces used.
#include "servers/net/digest_check.h"

#include "core/md5.h"
#include "servers/net/box_login.h"
#include "servers/net/event_origin.h"

#include <openssl/crypto.h>

#include <mutex>

namespace {

constexpr std::string_view realm = "quib";
// The one quality of protection the challenge offers; an answer naming
// another (auth-int) is refused, however it was computed.
constexpr std::string_view offered_qop = "auth";

struct login_hash {
  std::string user;  // as digest_field leaves a sent one: no blanks, no double quotes
  std::string ha1;
};

// HA1 of the configured login, recomputed whenever the login changes.
login_hash current_login_hash() {
  static std::mutex lock;
  static std::string cached_user, cached_password, cached_ha1;
  box_login login = configured_login();
  login_hash out;
  for (char c : login.user)
    if (c != ' ' && c != '"') out.user.push_back(c);
  std::lock_guard<std::mutex> hold(lock);
  if (cached_ha1.empty() || login.user != cached_user || login.password != cached_password) {
    cached_ha1 = md5_hex(login.user + ":" + std::string(realm) + ":" + login.password);
    cached_user = std::move(login.user);
    cached_password = std::move(login.password);
  }
  out.ha1 = cached_ha1;
  return out;
}

bool same_text(const std::string& want, const std::string& sent) {
  return want.size() == sent.size() && CRYPTO_memcmp(want.data(), sent.data(), want.size()) == 0;
}

}  // namespace

std::string md5_hex_text(std::string_view text) { return md5_hex(text); }

std::string digest_field(std::string_view value, std::string_view name) {
  std::string key = " " + std::string(name);
  size_t at = value.find(key);
  if (at == std::string_view::npos) {
    key[0] = ',';
    at = value.find(key);
    if (at == std::string_view::npos) return std::string();
  }
  size_t start = at + key.size();
  size_t end = value.find(',', start);
  std::string_view field = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::string out;
  for (char c : field)
    if (c != ' ' && c != '"') out.push_back(c);
  size_t eq = out.find('=');
  if (eq != std::string::npos) out.erase(eq, 1);
  return out;
}

digest_fields digest_auth_fields(std::string_view value) {
  digest_fields f;
  f.username = digest_field(value, "username");
  f.uri = digest_field(value, "uri");
  f.nc = digest_field(value, "nc");
  f.cnonce = digest_field(value, "cnonce");
  f.qop = digest_field(value, "qop");
  f.response = digest_field(value, "response");
  f.nonce = digest_field(value, "nonce");
  return f;
}

digest_result digest_check(std::string_view method, std::string_view request_uri, const digest_fields& fields) {
  if (fields.response.empty() || fields.uri != request_uri) return digest_result::unweighed;
  // With qop the count is the answer's own; without (RFC 2069) it has none.
  uint32_t count = 0;
  if (!fields.qop.empty() && fields.qop != offered_qop) return digest_result::unweighed;
  if (!fields.qop.empty() && !parse_nonce_count(fields.nc, count)) return digest_result::unweighed;
  nonce_origin origin = digest_nonce_origin(fields.nonce);
  if (origin == nonce_origin::foreign) return digest_result::unweighed;
  login_hash login = current_login_hash();
  if (login.user.empty() || fields.username != login.user) return digest_result::refused;
  std::string ha2 = md5_hex(std::string(method) + ":" + fields.uri);
  std::string text = fields.qop.empty() ? login.ha1 + ":" + fields.nonce + ":" + ha2
                                        : login.ha1 + ":" + fields.nonce + ":" + fields.nc + ":" + fields.cnonce +
                                              ":" + fields.qop + ":" + ha2;
  if (!same_text(md5_hex(text), fields.response)) return digest_result::refused;
  // The answer is right: whatever is wrong now is only its nonce or count.
  if (origin == nonce_origin::stale) return digest_result::stale;
  switch (use_digest_nonce(fields.nonce, count, delivering_event().id)) {
    case nonce_use::accepted: return digest_result::accepted;
    case nonce_use::replayed:
    case nonce_use::stale: return digest_result::stale;
  }
  return digest_result::refused;
}

std::string digest_challenge_value(bool stale) {
  return "Digest realm=\"" + std::string(realm) + "\", qop=\"" + std::string(offered_qop) + "\", nonce=\"" +
         digest_new_nonce() + (stale ? "\", stale=true" : "\"");
}
