// Names a peer writes in whatever letter case it likes: header field names
// (HTTP, RTSP) and authentication schemes. Every server that reads one
// matches it here.
#pragma once
#include <cstddef>
#include <string_view>

// The two texts are the same but for the letter case of ASCII letters.
bool same_any_case(std::string_view a, std::string_view b);

// text holds, at at, the field name name (in any letter case) followed by
// its colon: the start of that header's line. Allocates nothing.
bool header_name_at(std::string_view text, size_t at, std::string_view name);

// The credentials of an Authorization value are of the scheme ("Basic",
// "Digest"): the value begins with it, in any letter case, and a blank.
bool auth_scheme_is(std::string_view credentials, std::string_view scheme);
