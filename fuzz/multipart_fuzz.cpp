// An upload's multipart/form-data body through the part parser and the name
// table: the first input line is the boundary (as the Content-Type header
// carries it), the rest the body.
#include "fuzz/fuzz_host.h"
#include "servers/web/upload_destination.h"
#include "servers/web/upload_multipart.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Where any accepted upload may go: fixed names, or a plain logo name in /tmp/.
bool destination_allowed(const upload_target& t, const std::string& short_name) {
  static const char* const fixed[] = {"/box/up.rar",    "/box/load",     "/box/",           "/box/box.ini",
                                      "/box/box_persistent.ini",         "/tmp/uImage",     "/tmp/mtd_debug",
                                      "/tmp/uk.rar",    "/box/public.crt", "/box/private.key"};
  for (const char* f : fixed)
    if (t.path == f) return true;
  return t.kind == upload_kind::logo && t.path == "/tmp/" + short_name &&
         short_name.find_first_of("/\\;$`'\" ") == std::string::npos && short_name.find("..") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t eol = input.find('\n');
  std::string_view boundary = eol == std::string_view::npos ? std::string_view() : input.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? input : input.substr(eol + 1);
  upload_part part;
  int r = parse_upload_part(body, boundary, part);
  if (r > 0 || r < -4) fuzz_fault("a result code outside the parser's own");
  if (r != 0) return 0;
  if (part.data_start > body.size() || part.data_size > body.size() - part.data_start)
    fuzz_fault("the file data reaches past the body");
  std::string closing = "\r\n--" + std::string(boundary);
  if (body.compare(part.data_start + part.data_size, closing.size(), closing) != 0)
    fuzz_fault("the file data does not end at its closing boundary");
  if (part.name.size() > max_upload_name || part.name.find_first_of("\"\r\n") != std::string::npos)
    fuzz_fault("a file name that runs past its quotes");
  std::string short_name = upload_short_name(part.name);
  if (short_name.find_first_of("/\\") != std::string::npos) fuzz_fault("a short name with a directory");
  upload_target t = choose_upload_target(short_name, part.data_size);
  if (t.result == 0 && !destination_allowed(t, short_name)) fuzz_fault("an upload destination outside the table");
  return 0;
}
