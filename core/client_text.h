// Text a client sent, made fit for one log line.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// How much of one client text a log line shows: bytes of its shown form.
constexpr size_t client_text_shown_bytes = 1024;

// The text as a log line shows it: each byte below 0x20 and 0x7f as "\xHH"
// (upper-case hex) and a backslash as "\\", so a client can neither break
// the line, steer the operator's terminal nor fake an escape; cut after
// most bytes (never inside an escape or a UTF-8 character), with
// "...(<n> more bytes)" telling how much of the text was left out. Secrets
// are masked before the text comes here.
std::string client_text_for_log(std::string_view text, size_t most = client_text_shown_bytes);
