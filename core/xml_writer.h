// XML element text builder shared by every XML producer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// '<' '>' '&' '\'' '"' as entity references, each character looked at once;
// every other byte passes unchanged.
std::string xml_escape(std::string_view text);

// Appends "<name>value</name>\r\n" elements to a growing text; the caller owns
// the writer and takes the text when done.
class xml_writer {
 public:
  void put_uint(std::string_view name, uint32_t value);
  void put_int(std::string_view name, int32_t value);
  // The value is escaped.
  void put_string(std::string_view name, std::string_view value);
  // Appends text as it is (opening and closing lines of blocks).
  xml_writer& raw(std::string_view text);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void element(std::string_view name, std::string_view value);
  std::string text_;
};
