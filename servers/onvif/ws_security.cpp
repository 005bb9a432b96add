// UsernameToken digest check with a bounded table of recently used nonces.
#include "servers/onvif/ws_security.h"

#include "core/config/config.h"
#include "platform/clock.h"
#include "servers/onvif/soap_request.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace {

// Nonces of accepted tokens (decoded bytes), oldest first. Bounded: when full, the oldest
// is forgotten even inside its window.
constexpr size_t nonce_table_size = 4096;

// The queue gives the order of age and the map the quick lookup; both hold the same nonces, so
// each change must be made to both under the lock.
class used_nonces {
 public:
  // False when the nonce is still remembered; otherwise remembers it.
  bool first_use(const std::string& nonce, int64_t now_s) {
    std::lock_guard<std::mutex> hold(lock_);
    // A token is accepted from one window before its created time to one window after it, so it
    // can be valid for two windows after its first use. The nonce must be kept that long; the
    // strict '>' covers the last second too. Entries are appended with the time of use, so the
    // oldest is at the front and the loop can stop at the first one to keep.
    while (!order_.empty() && (now_s - order_.front().at > 2 * username_token_window_s ||
                               order_.size() >= nonce_table_size)) {
      seen_.erase(order_.front().nonce);
      order_.pop_front();
    }
    // A repeated nonce does not renew its entry: the time of first use stays.
    if (seen_.count(nonce)) return false;
    seen_[nonce] = now_s;
    order_.push_back({nonce, now_s});
    return true;
  }
  void reset() {
    std::lock_guard<std::mutex> hold(lock_);
    order_.clear();
    seen_.clear();
  }

 private:
  struct use {
    std::string nonce;
    int64_t at;
  };
  std::mutex lock_;
  std::deque<use> order_;
  std::unordered_map<std::string, int64_t> seen_;
};

// The local static is initialised once even when several threads call this first at the same
// moment, and since the table is not deleted, no destructor runs under a thread still using it.
used_nonces& nonces() {
  static used_nonces* table = new used_nonces;  // the servers' threads use it until the process ends
  return *table;
}

// Strict Base64 (padding required, no blanks); false on any other byte.
bool base64_strict(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.empty() || text.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' is accepted only in the last group of four, as its last character or its last two:
      // "QQ==" and "QUI=" pass, "Q===" and "QU=I" do not.
      bool pad_ok = c == '=' && i + 4 == text.size() && k >= 2 && (k == 3 || text[i + 3] == '=');
      v[k] = pad_ok ? 0 : value(c);
      if (v[k] < 0) return false;
    }
    // Four 6-bit values make 24 bits, that is three bytes. "QUI=" gives 16, 20, 8 and 0, so n is
    // 0x414200: the bytes 0x41 and 0x42 go out and the third is dropped for the padding.
    unsigned n = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
    out.push_back(char(n >> 16));
    if (text[i + 2] != '=') out.push_back(char((n >> 8) & 0xff));
    if (text[i + 3] != '=') out.push_back(char(n & 0xff));
  }
  return true;
}

// A last group of one or two bytes is filled with '='. The 20 bytes of a SHA-1 digest give 28
// characters, the last one '='.
std::string base64_encode(const unsigned char* data, size_t n) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = unsigned(data[i]) << 16;
    if (i + 1 < n) v |= unsigned(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? table[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? table[v & 63] : '=');
  }
  return out;
}

std::string trimmed(std::string text) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

// The Type attribute of the first Password start tag (any prefix).
std::string password_type(std::string_view body, size_t from) {
  for (size_t pos = body.find('<', from); pos != std::string_view::npos; pos = body.find('<', pos + 1)) {
    size_t end = pos + 1;
    while (end < body.size() && (std::isalnum(static_cast<unsigned char>(body[end])) || body[end] == ':' ||
                                 body[end] == '_' || body[end] == '-' || body[end] == '.'))
      ++end;
    std::string_view qname = body.substr(pos + 1, end - pos - 1);
    size_t colon = qname.rfind(':');
    // The comparison is with the local name alone. An end tag yields an empty name here, as '/' is
    // not a name character, and is skipped.
    if ((colon == std::string_view::npos ? qname : qname.substr(colon + 1)) != "Password") continue;
    size_t close = body.find('>', end);
    if (close == std::string_view::npos) return std::string();
    std::string_view attrs = body.substr(end, close - end);
    size_t type = attrs.find("Type=");
    if (type == std::string_view::npos || type + 5 >= attrs.size()) return std::string();
    char quote = attrs[type + 5];
    // The value ends at the same quote character that opened it, so single and double quotes both
    // work. An unclosed quote gives an empty type, which check_username_token rejects as bad_form.
    size_t stop = attrs.find(quote, type + 6);
    if (stop == std::string_view::npos) return std::string();
    return std::string(attrs.substr(type + 6, stop - type - 6));
  }
  return std::string();
}

bool digits(std::string_view text, size_t at, size_t n, int& value) {
  // This bounds check is what allows parse_utc_time to call it before it has tested the length of
  // the text.
  if (at + n > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 in the Gregorian calendar, negative before it. The year is counted from
// March, so that the leap day falls at its end; January and February therefore belong to the year
// before.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Day of the March-based year, from 0. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

bool parse_utc_time(std::string_view text, int64_t& seconds) {
  int year, month, day, hour, minute, second;
  // The size test stands before the first direct index, so the separators at positions 4 to 16 can
  // be read without further checks. seconds is written only on success.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
    return false;
  // Second 60 is let through for a leap second; it counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    // A point must be followed by at least one digit. The fraction is then dropped, not rounded:
    // "12:00:00.9Z" counts as 12:00:00.
    if (n == 1) return false;
    rest = rest.substr(n);
  }
  // Only UTC is accepted, written as nothing, "Z" or a zero offset; a time with another offset is
  // refused and not converted.
  if (!(rest.empty() || rest == "Z" || rest == "+00:00" || rest == "-00:00")) return false;
  seconds = days_from_civil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

username_token read_username_token(std::string_view body) {
  username_token t;
  element_text token = element_by_local_name(body, "UsernameToken");
  if (!token.found) return t;
  // The position lies inside the tag name, past its '<', so the lookups below start with the next
  // tag. The order of the children does not matter.
  size_t from = body.find("UsernameToken");
  t.present = true;
  t.username = trimmed(element_by_local_name(body, "Username", from).value);
  t.password = trimmed(element_by_local_name(body, "Password", from).value);
  t.password_type = password_type(body, from);
  t.nonce = trimmed(element_by_local_name(body, "Nonce", from).value);
  t.created = trimmed(element_by_local_name(body, "Created", from).value);
  return t;
}

// The form is checked first, then name and digest, then time, and the nonce last. first_use
// records the nonce, so it must stay the last step: otherwise a token refused for another reason
// would use up a place in the table and make a later valid use of its nonce look replayed.
token_check check_username_token(const username_token& token) {
  if (!token.present) return token_check::absent;
  std::string_view type = token.password_type;
  // 14 is the length of "PasswordDigest". Only the end is compared because the type is normally a
  // long URI with this name last; a plain-text password type or a missing one is bad_form.
  if (type.size() < 14 || type.substr(type.size() - 14) != "PasswordDigest") return token_check::bad_form;
  std::string nonce;
  if (token.nonce.size() > 256 || !base64_strict(token.nonce, nonce) || nonce.empty()) return token_check::bad_form;
  int64_t created = 0;
  if (!parse_utc_time(token.created, created)) return token_check::bad_form;

  std::string user, password;
  {
    // Name and password are copied together under the lock, so they belong to the same state of
    // the configuration, and the lock is released before the hashing.
    config_lock guard(config_mutex());
    user = box_cfg().html_username;
    password = box_cfg().html_password;
  }
  // The digest covers the decoded nonce bytes but the created time as text, exactly as the client
  // wrote it. Rebuilding that text from the parsed seconds would change the hash, for instance by
  // losing a fraction.
  std::string text = nonce + token.created + password;
  unsigned char sha[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), sha, &n, EVP_sha1(), nullptr);
  std::string want = base64_encode(sha, n);
  // An empty configured name matches no token, not even one with an empty Username.
  bool user_ok = !user.empty() && token.username == user;
  // CRYPTO_memcmp needs equal lengths, so the sizes are compared first; its running time does not
  // depend on where the two texts differ.
  bool digest_ok = want.size() == token.password.size() &&
                   CRYPTO_memcmp(want.data(), token.password.data(), want.size()) == 0;
  if (!user_ok || !digest_ok) return token_check::wrong;

  int64_t now = platform::realtime_ms() / 1000;
  // Both ends of the window are inclusive, and a created time ahead of this clock is tolerated as
  // far as one behind it.
  if (created > now + username_token_window_s || created < now - username_token_window_s)
    return token_check::out_of_time;
  // Remembered as bytes: the same nonce spelt another way (the unused low bits
  // of the last Base64 digit) is the same nonce.
  if (!nonces().first_use(nonce, now)) return token_check::replayed;
  return token_check::accepted;
}

void reset_username_token_nonces() { nonces().reset(); }
