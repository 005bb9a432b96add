// Text a client sent, made fit for one log line.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// How much of one client text a log line shows: bytes of its shown form.
constexpr size_t client_text_shown_bytes = 1024;

// The text as a log line shows it, so that a client can neither break the
// line, steer the operator's terminal nor fake an escape: each byte below
// 0x20, DEL, each byte that is not part of a valid UTF-8 character (a lone
// 0x9b among them), and each byte of a C1 control character written in UTF-8
// (C2 80..C2 9F) or of a Unicode format or separator character (categories
// Cf, Zl, Zp: U+2028, the direction overrides U+202A..U+202E and isolates,
// zero widths, U+FEFF, the tags, ...) as "\xHH" (upper-case hex), a
// backslash as "\\"; printable ASCII and every other valid UTF-8 character
// ("é", "日本") as sent. Cut after most bytes of the shown form (never inside
// an escape or a UTF-8 character: an escaped character is shown whole or not
// at all), with "...(<n> more bytes)" telling how much of the text was left
// out. Text that needs no escape and fits is copied in one piece. Secrets are
// masked before the text comes here.
std::string client_text_for_log(std::string_view text, size_t most = client_text_shown_bytes);
