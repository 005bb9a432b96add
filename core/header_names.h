// Names a peer writes in whatever letter case it likes: header field names
// (HTTP, RTSP) and authentication schemes. Every server that reads one
// matches it here.
//
// Every request's head is looked up by name a few times, so the spelling
// most clients send (the one asked for) is compared first, as one block of
// bytes; only another spelling is folded, eight bytes at a time.
#pragma once
#include <cstddef>
#include <cstring>
#include <string_view>

// a and b, of the same size, are the same but for the letter case of ASCII
// letters.
bool same_letters_any_case(const char* a, const char* b, size_t size);

// The two texts are the same but for the letter case of ASCII letters.
inline bool same_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  return same_letters_any_case(a.data(), b.data(), a.size());
}

// text holds, at at, the field name name (in any letter case) followed by
// its colon: the start of that header's line. Allocates nothing.
inline bool header_name_at(std::string_view text, size_t at, std::string_view name) {
  if (at > text.size() || text.size() - at <= name.size() || text[at + name.size()] != ':') return false;
  return same_any_case(text.substr(at, name.size()), name);
}

// The credentials of an Authorization value are of the scheme ("Basic",
// "Digest"): the value begins with it, in any letter case, and a blank.
bool auth_scheme_is(std::string_view credentials, std::string_view scheme);
