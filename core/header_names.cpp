// Header field names and authentication schemes, in any letter case.
#include "core/header_names.h"

namespace {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

bool same_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool header_name_at(std::string_view text, size_t at, std::string_view name) {
  if (at > text.size() || text.size() - at <= name.size() || text[at + name.size()] != ':') return false;
  return same_any_case(text.substr(at, name.size()), name);
}

bool auth_scheme_is(std::string_view credentials, std::string_view scheme) {
  return credentials.size() > scheme.size() && credentials[scheme.size()] == ' ' &&
         same_any_case(credentials.substr(0, scheme.size()), scheme);
}
