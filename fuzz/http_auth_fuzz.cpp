// Authorization headers as the web and RTSP logins read them: the header
// found in a request head, Basic decoding, Digest fields and the Digest
// checks of both servers.
#include "fuzz/fuzz_host.h"
#include "servers/rtsp/rtsp_login.h"
#include "servers/web/http_auth.h"
#include "servers/web/http_parse.h"

#include <cstdint>
#include <string>

namespace {

void check_value(const std::string& value) {
  if (is_basic_auth(value)) {
    std::string user, password;
    if (basic_auth_decode(value, user, password)) login_matches(user, password);
  }
  digest_fields fields = digest_auth_fields(value);
  digest_check("GET", fields.uri, fields);
  digest_check("GET", "/", fields);
  digest_nonce_origin(fields.nonce);
  digest_field(value, "realm");
  web_rtsp_login().check("DESCRIBE", fields.uri, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A request head, as the web session hands it over.
  std::string value(authorization_header(text));
  if (!value.empty()) check_value(value);
  // The input as the header's value itself, as the RTSP server takes it.
  check_value(std::string(text));
  base64_decode(text);
  return 0;
}
