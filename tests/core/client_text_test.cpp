// Client text in a log line: on one line, unable to steer a terminal or fake
// an escape, valid UTF-8 kept as sent, and cut at its stated length.
#include "core/client_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(client_text, control_bytes_are_escaped_and_long_text_is_cut) {
  using namespace std::string_literals;
  struct {
    const char* what;
    std::string text;
    size_t most;
    std::string shown;
  } rows[] = {
      {"a request line with a bare CR", "/c\rFAKE2", 64, "/c\\x0DFAKE2"},
      {"line ends, NUL and a tab", "a\r\nb\0c\td"s, 64, "a\\x0D\\x0Ab\\x00c\\x09d"},
      {"terminal escapes, BEL and DEL", "\x1b[2J\x1b]0;x\x07\x7f", 64, "\\x1B[2J\\x1B]0;x\\x07\\x7F"},
      {"a backslash cannot pose as an escape", "a\\x0Db", 64, "a\\\\x0Db"},
      {"UTF-8 and printable text as sent", "/caf\xc3\xa9?a=1&b=%20", 64, "/caf\xc3\xa9?a=1&b=%20"},
      {"characters of two, three and four bytes as sent, U+00A0 and U+10FFFF among them",
       "\xc2\xa0\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", 64,
       "\xc2\xa0\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"a lone C1 byte (CSI) is no UTF-8", "/csi\x9b" "2J", 64, "/csi\\x9B2J"},
      {"C1 controls written in UTF-8", "a\xc2\x9b" "2Jb\xc2\x85" "c\xc2\x80", 64,
       "a\\xC2\\x9B2Jb\\xC2\\x85c\\xC2\\x80"},
      {"bytes that are no UTF-8 character", "\x80|\xff|\xc3(|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe6\x97", 64,
       "\\x80|\\xFF|\\xC3(|\\xC0\\xAF|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80|\\xE6\\x97"},
      {"escapes far into the text, inside and across eight-byte words",
       "/abcdefgh\x01ijklmnop\x7fqrstuvw\\xyz01234567\xc3\xa9" "89abcdef\x9b", 128,
       "/abcdefgh\\x01ijklmnop\\x7Fqrstuvw\\\\xyz01234567\xc3\xa9" "89abcdef\\x9B"},
      {"an escape among the last few bytes, after a word without one", "/abcdefgh\x7f", 64, "/abcdefgh\\x7F"},
      {"escapes just before the last few bytes and among them", "abcde\x01" "fgh\\", 64, "abcde\\x01fgh\\\\"},
      {"text as long as the cut", "abcdefgh", 8, "abcdefgh"},
      {"longer text is cut and says how much is left out", "abcdefghij", 8, "abcdefgh...(2 more bytes)"},
      {"never inside an escape", "abcdef\x1bZ", 8, "abcdef...(2 more bytes)"},
      {"never inside an escaped C1 character", "abcd\xc2\x9bZ", 11, "abcd...(3 more bytes)"},
      {"never inside a UTF-8 character", "abcdefg\xc3\xa9", 8, "abcdefg...(2 more bytes)"},
  };
  for (const auto& r : rows) EXPECT_EQ(client_text_for_log(r.text, r.most), r.shown) << r.what;

  // The stated length holds by default: a 7000-byte URL is not one line of 7000.
  const std::string url = "/" + std::string(6999, 'a');
  const std::string shown = client_text_for_log(url);
  EXPECT_EQ(shown, url.substr(0, client_text_shown_bytes) + "...(" +
                       std::to_string(url.size() - client_text_shown_bytes) + " more bytes)");
}
