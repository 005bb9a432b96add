// MD5 digest of a text as lower-case hexadecimal (the HTTP Digest hashes).
#pragma once
#include <string>
#include <string_view>

// The 32 lower-case hex digits of the MD5 digest of the text's bytes.
std::string md5_hex(std::string_view text);
