// Client text in a log line: on one line, unable to steer a terminal, reorder
// or split what a viewer shows or fake an escape, other valid UTF-8 kept as
// sent, and cut at its stated length.
#include "core/client_text.h"

#include <gtest/gtest.h>

#include <string>

// Runs a table of client texts through client_text_for_log and compares the exact result.
// Printable characters in valid UTF-8 stay as sent, a backslash is doubled, and control
// characters, format characters and invalid bytes become a backslash, an x and two hex digits per
// byte. If the result would pass the given length, it stops before the character that does not fit
// and a note counts the source bytes left out. A last case checks the default length with a long
// URL.
TEST(client_text, control_and_format_characters_are_escaped_and_long_text_is_cut) {
  using namespace std::string_literals;
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // without the split, the 2 of 2J or the f of fgh would become part of the escape.
  struct {
    const char* what;
    // A std::string can hold a zero byte. The row with a NUL needs the s suffix for this, as
    // conversion from a plain literal would stop at the zero.
    std::string text;
    // Counts bytes as shown, not as received, and leaves out the closing note. With four letters
    // and a three-byte format character, the escaped form takes 4 + 12 = 16 bytes: at 15 the whole
    // character is dropped and 4 source bytes remain, at 16 it is shown and 1 remains.
    size_t most;
    // The neighbour rows matter as much as the escaped ones: they hold characters just outside the
    // escaped ranges and fail if a range is made too wide.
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
      {"direction marks, embeddings, overrides and isolates",
       "a\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xad\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xd8\x9c|b",
       512,
       "a\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xE2\\x80\\xAA\\xE2\\x80\\xAD\\xE2\\x80\\xAE\\xE2"
       "\\x81\\xA6\\xE2\\x81\\xA9\\xD8\\x9C|b"},
      {"line and paragraph separators", "a\xe2\x80\xa8\xe2\x80\xa9|b", 512,
       "a\\xE2\\x80\\xA8\\xE2\\x80\\xA9|b"},
      {"zero widths, joiners, invisible operators, byte-order mark and soft hyphen",
       "a\xe2\x80\x8b\xe2\x80\x8d\xe2\x81\xa0\xe2\x81\xa4\xe2\x81\xaf\xef\xbb\xbf\xc2\xad\xe1\xa0\x8e|b",
       512,
       "a\\xE2\\x80\\x8B\\xE2\\x80\\x8D\\xE2\\x81\\xA0\\xE2\\x81\\xA4\\xE2\\x81\\xAF\\xEF"
       "\\xBB\\xBF\\xC2\\xAD\\xE1\\xA0\\x8E|b"},
      {"other format characters of two and three bytes",
       "a\xd8\x80\xd8\x85\xdb\x9d\xdc\x8f\xe0\xa2\x90\xe0\xa3\xa2\xef\xbf\xb9\xef\xbf\xbb|b",
       512,
       "a\\xD8\\x80\\xD8\\x85\\xDB\\x9D\\xDC\\x8F\\xE0\\xA2\\x90\\xE0\\xA3\\xA2\\xEF\\xBF\\xB9\\xEF\\xBF\\xBB|b"},
      {"format characters of four bytes: tags and the other planes",
       "a\xf3\xa0\x80\x81\xf3\xa0\x80\xa0\xf3\xa0\x81\xbf\xf0\x91\x82\xbd\xf0\x91\x83\x8d"
       "\xf0\x93\x90\xb0\xf0\x93\x90\xbf\xf0\x9b\xb2\xa0\xf0\x9d\x85\xb3\xf0\x9d\x85\xba|b",
       512,
       "a\\xF3\\xA0\\x80\\x81\\xF3\\xA0\\x80\\xA0\\xF3\\xA0\\x81\\xBF\\xF0\\x91\\x82\\xBD"
       "\\xF0\\x91\\x83\\x8D\\xF0\\x93\\x90\\xB0\\xF0\\x93\\x90\\xBF\\xF0\\x9B\\xB2\\xA0"
       "\\xF0\\x9D\\x85\\xB3\\xF0\\x9D\\x85\\xBA|b"},
      {"their neighbours (U+2065, U+E0000 and U+E0080 unassigned) as sent",
       "\xc2\xac\xc2\xae\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0"
       "\xef\xbb\xbe\xef\xbf\xbc\xf3\xa0\x80\x80\xf3\xa0\x82\x80",
       64,
       "\xc2\xac\xc2\xae\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0"
       "\xef\xbb\xbe\xef\xbf\xbc\xf3\xa0\x80\x80\xf3\xa0\x82\x80"},
      {"never inside an escaped format character", "abcd\xe2\x80\xaeZ", 15, "abcd...(4 more bytes)"},
      {"an escaped format character shown whole", "abcd\xe2\x80\xaeZ", 16,
       "abcd\\xE2\\x80\\xAE...(1 more bytes)"},
  };
  // The row's description is printed on failure, since the texts themselves may hold bytes that
  // upset a terminal.
  for (const auto& r : rows) EXPECT_EQ(client_text_for_log(r.text, r.most), r.shown) << r.what;

  // The stated length holds by default: a 7000-byte URL is not one line of 7000.
  const std::string url = "/" + std::string(6999, 'a');
  // Each letter is shown as one byte, so the cut falls exactly at client_text_shown_bytes and the
  // rest of the 7000 is reported as left out. The expectation needs that constant to stay below
  // 7000.
  const std::string shown = client_text_for_log(url);
  EXPECT_EQ(shown, url.substr(0, client_text_shown_bytes) + "...(" +
                       std::to_string(url.size() - client_text_shown_bytes) + " more bytes)");
}
