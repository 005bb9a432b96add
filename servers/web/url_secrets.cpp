// Restoring the blanked secrets of a URL a setter gets back.
#include "servers/web/url_secrets.h"

#include <vector>

namespace {

// Where a URL points: the blanked URL up to its query.
std::string destination(std::string_view url) {
  std::string blank = blank_url_secrets(url);
  return blank.substr(0, blank.find('?'));
}

}  // namespace

std::string restore_url_secrets(std::string_view sent, std::string_view stored) {
  std::vector<url_secret_span> sent_spans = find_url_secrets(sent);
  if (sent_spans.empty() || destination(sent) != destination(stored)) return std::string(sent);
  std::vector<url_secret_span> stored_spans = find_url_secrets(stored);
  auto stored_value = [&](url_secret_kind kind) -> std::string_view {
    for (const url_secret_span& s : stored_spans)
      if (s.kind == kind && s.to > s.from) return stored.substr(s.from, s.to - s.from);
    return {};
  };
  std::string out;
  size_t at = 0;
  for (const url_secret_span& s : sent_spans) {
    out.append(sent.substr(at, s.to - at));
    if (s.to == s.from) out.append(stored_value(s.kind));
    at = s.to;
  }
  out.append(sent.substr(at));
  return out;
}
