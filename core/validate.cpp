// Address and host-name validation.
#include "core/validate.h"

#include <arpa/inet.h>
#include <cctype>
#include <regex>
#include <vector>

// Judges the spelling of hosts, addresses and netmasks without resolving or contacting anything.
// is_valid_host picks one check by the characters it finds: IPv4, IPv6 or host name. Those checks
// cut the text with split and judge it part by part, while is_ipv4 and is_netmask leave the
// parsing to inet_pton.
const std::string shell_metacharacters = ";<>|&`$(){}[]\"'\\*?~^!";

namespace {
const std::regex host_name_pattern(
    "^[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?)*$",
    std::regex::ECMAScript);

// Empty parts are kept, so "1..2" gives "1", "" and "2", and the callers' checks refuse it.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

bool hex_group(const std::string& g) {
  if (g.empty() || g.size() > 4) return false;
  for (char c : g)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}
}  // namespace

bool is_ipv4_text(const std::string& text) {
  auto parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    // At most three digits, which also keeps std::stoi below from throwing on a long number.
    if (p.empty() || p.size() > 3) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    if (p.size() > 1 && p[0] == '0') return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

bool is_ipv6_text(const std::string& text) {
  size_t dc = text.find("::");
  if (dc == std::string::npos) {
    auto groups = split(text, ':');
    if (groups.size() != 8) return false;
    for (const auto& g : groups)
      if (!hex_group(g)) return false;
    return true;
  }
  if (text.find("::", dc + 1) != std::string::npos) return false;
  std::string before = text.substr(0, dc), after = text.substr(dc + 2);
  size_t count = 0;
  for (const std::string* side : {&before, &after}) {
    // An empty side, as before "::1", has no groups; split would give one empty part and hex_group
    // would refuse it.
    if (side->empty()) continue;
    for (const auto& g : split(*side, ':')) {
      if (!hex_group(g)) return false;
      ++count;
    }
  }
  // The "::" stands for at least one zero group, so eight written groups are too many.
  return count <= 7;
}

bool is_host_name(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  if (text.front() == '.' || text.back() == '.') return false;
  if (!std::regex_match(text, host_name_pattern)) return false;
  for (const auto& label : split(text, '.')) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
  }
  return true;
}

bool is_valid_host(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  if (text.find_first_of(shell_metacharacters) != std::string::npos) return false;
  if (text.find('.') != std::string::npos && text.find_first_not_of("0123456789.") == std::string::npos)
    return is_ipv4_text(text);
  if (text.find(':') == std::string::npos) return is_host_name(text);
  if (text == "::" || text == "::1") return true;
  size_t last = text.rfind(':');
  std::string tail = text.substr(last + 1);
  if (!tail.empty() && tail.find('.') != std::string::npos && is_ipv4_text(tail))
    return is_ipv6_text(text.substr(0, last + 1) + "0");
  return is_ipv6_text(text);
}

bool is_ipv4(const std::string& text) {
  in_addr a;
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_netmask(const std::string& text) {
  in_addr a;
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  uint32_t m = ntohl(a.s_addr);
  if (m == 0) return false;
  if (m == 0xffffffffu) return true;
  return ((0u - m) & ~m) == 0;
}
