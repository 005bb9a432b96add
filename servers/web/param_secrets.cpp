// Secret request parameters, taken from the setters' table.
#include "servers/web/param_secrets.h"

#include "servers/web/setter_rules.h"
#include "servers/web/url_secrets.h"

#include <cctype>
#include <map>

namespace {

const std::map<std::string, param_secret, std::less<>>& table_secrets() {
  static const std::map<std::string, param_secret, std::less<>> secrets = [] {
    std::map<std::string, param_secret, std::less<>> m;
    for (const setter_rule& row : setter_rules()) {
      const config_key* key = row.field.set ? key_of(row.field) : nullptr;
      if (key && (key->flags & key_secret))
        m[row.param] = param_secret::whole;
      else if ((row.follow & url_secrets) && m.find(row.param) == m.end())
        m[row.param] = param_secret::url;
    }
    return m;
  }();
  return secrets;
}

// The words of a login's or a setter's own names, and the names a URL's
// query gives its secrets: a raw URL sent in a request has its query items
// logged as parameters of their own.
bool has_secret_word(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"pass", "psk", "token", "secret", "key"})
    if (lower.find(word) != std::string::npos) return true;
  return secret_query_name(name) || lower == "streamid";
}

// A value shown in a log line stays on its line and in its pair.
std::string escaped_for_log(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '%' || c == '&') {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

param_secret secret_of_param(std::string_view name) {
  auto found = table_secrets().find(name);
  if (found != table_secrets().end()) return found->second;
  return has_secret_word(name) ? param_secret::whole : param_secret::none;
}

std::optional<std::string> log_value_of(std::string_view name, std::string_view value) {
  switch (secret_of_param(name)) {
    case param_secret::none: return std::nullopt;
    case param_secret::whole: return std::string("***");
    case param_secret::url: break;
  }
  if (value.find("://") == std::string_view::npos) return std::string("***");
  return escaped_for_log(mask_url_secrets(value));
}
