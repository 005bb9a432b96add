// Restoring the masked secrets of a URL a setter gets back.
#include "servers/web/url_secrets.h"

#include <vector>

namespace {

// Where a URL points: the masked URL up to its query.
std::string destination(std::string_view url) {
  std::string masked = mask_url_secrets(url);
  return masked.substr(0, masked.find('?'));
}

bool same_place(const url_secret_span& a, const url_secret_span& b) { return a.kind == b.kind && a.name == b.name; }

// The nth secret of stored in the place of s, or nothing.
const url_secret_span* nth_like(const std::vector<url_secret_span>& spans, const url_secret_span& s, size_t nth) {
  for (const url_secret_span& t : spans)
    if (same_place(t, s) && nth-- == 0) return &t;
  return nullptr;
}

}  // namespace

std::optional<std::string> restore_url_secrets(std::string_view sent, std::string_view stored) {
  std::vector<url_secret_span> sent_spans = find_url_secrets(sent);
  bool marked = false;
  for (const url_secret_span& s : sent_spans) marked = marked || sent.substr(s.from, s.to - s.from) == url_secret_marker;
  if (!marked) return std::string(sent);
  if (destination(sent) != destination(stored)) return std::nullopt;
  std::vector<url_secret_span> stored_spans = find_url_secrets(stored);
  std::string out;
  size_t at = 0;
  for (size_t i = 0; i < sent_spans.size(); ++i) {
    const url_secret_span& s = sent_spans[i];
    out.append(sent.substr(at, s.from - at));
    at = s.to;
    std::string_view text = sent.substr(s.from, s.to - s.from);
    if (text != url_secret_marker) {
      out.append(text);
      continue;
    }
    size_t nth = 0;
    for (size_t j = 0; j < i; ++j) nth += same_place(sent_spans[j], s);
    const url_secret_span* from = nth_like(stored_spans, s, nth);
    if (!from) return std::nullopt;
    out.append(stored.substr(from->from, from->to - from->from));
  }
  out.append(sent.substr(at));
  return out;
}
