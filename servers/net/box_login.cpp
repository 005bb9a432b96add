// The configured login compared with what a client gives; Basic decoding.
#include "servers/net/box_login.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/header_names.h"

#include <openssl/crypto.h>

// Both texts are copied while the guard is held, so the caller gets a matching pair and needs no
// lock to use it.
box_login configured_login() {
  const box_config& box = box_cfg();
  config_lock guard(config_mutex());
  return box_login{box.html_username, box.html_password};
}

bool login_switched_off() {
  config_lock guard(config_mutex());
  return box_cfg().http_no_auth != 0;
}

bool login_matches(const std::string& user, const std::string& password) {
  const box_config& box = box_cfg();
  config_lock guard(config_mutex());
  // An empty user is refused first, so a box with no user name configured matches nobody.
  if (user.empty() || user != box.html_username) return false;
  // Compared in constant time so the reply time says nothing about the password.
  const std::string& want = box.html_password;
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  return password.size() == want.size() && CRYPTO_memcmp(password.data(), want.data(), want.size()) == 0;
}

bool credentials_match(const std::string& user, const std::string& password) {
  return login_switched_off() || login_matches(user, password);
}

bool is_basic_auth(std::string_view value) { return auth_scheme_is(value, "Basic"); }

login_scheme login_scheme_of(std::string_view value) {
  if (is_basic_auth(value)) return login_scheme::basic;
  if (auth_scheme_is(value, "Digest")) return login_scheme::digest;
  return login_scheme::other;
}

bool basic_auth_decode(std::string_view value, std::string& user, std::string& password) {
  // The first six characters are where the scheme and its blank stand
  // (is_basic_auth); they are not compared.
  std::string_view text = value.size() > 6 ? value.substr(6) : std::string_view();
  // The text ends at its first NUL; without one, find gives npos and all of it is kept.
  text = text.substr(0, text.find('\0'));
  if (text.size() >= 16384) return false;
  std::string decoded = base64_decode(text);
  if (decoded.empty()) return false;
  // Only the first colon splits: "a:b:c" gives user "a" and password "b:c". The outputs are
  // written only on success.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user.assign(decoded, 0, colon);
  password.assign(decoded, colon + 1, std::string::npos);
  return true;
}

// Each four characters make 24 bits, sent out as three bytes: "YTpi" becomes "a:b". Padding and
// characters outside the alphabet count as zero bits, and a last group of fewer than four is
// dropped. Zero bytes at the end are then taken off, so "YTo=" gives "a:" with no NUL behind it.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> unsigned {
    if (c >= 'A' && c <= 'Z') return unsigned(c - 'A');
    if (c >= 'a' && c <= 'z') return unsigned(c - 'a' + 26);
    if (c >= '0' && c <= '9') return unsigned(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    unsigned n = value(text[i]) << 18 | value(text[i + 1]) << 12 | value(text[i + 2]) << 6 | value(text[i + 3]);
    out.push_back(char(n >> 16));
    out.push_back(char((n >> 8) & 0xff));
    out.push_back(char(n & 0xff));
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}
