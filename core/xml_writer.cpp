// XML element text builder shared by every XML producer.
#include "core/xml_writer.h"

// Builds XML as one growing string. The put functions turn a value into text and hand it to
// element, which appends one line. put_string escapes its value first, while names and raw text go
// in unescaped, so callers must supply well-formed markup there.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

void xml_writer::element(std::string_view name, std::string_view value) {
  text_ += '<';
  text_ += name;
  text_ += '>';
  text_ += value;
  text_ += "</";
  text_ += name;
  text_ += ">\r\n";
}

void xml_writer::put_uint(std::string_view name, uint32_t value) { element(name, std::to_string(value)); }

void xml_writer::put_int(std::string_view name, int32_t value) { element(name, std::to_string(value)); }

void xml_writer::put_string(std::string_view name, std::string_view value) { element(name, xml_escape(value)); }

// Returns the writer so that calls can be chained.
xml_writer& xml_writer::raw(std::string_view text) {
  text_ += text;
  return *this;
}
