// The one login entry of the web server and of the ONVIF paths it carries:
// what a request must show before it is dispatched, and whether it shows it.
// The request flow of a web connection calls both; the access classes of the
// ONVIF operations come from servers/onvif/onvif_access.h, which knows
// nothing of the web server.
#pragma once
#include <string>
#include <string_view>

#include "servers/web/http_parse.h"

struct login_rule {
  bool needs_login = false;     // a proven login before dispatch
  bool answer_in_soap = false;  // refused without it by a SOAP NotAuthorized fault, not the challenge: an
                                // ONVIF client the login switches let in without the web login
  bool guarded = false;         // changes the box: refused when a page of another site may have sent it
  bool soap_post_only = false;  // an ONVIF change: taken only as a POST with a SOAP content type
};

// The rule for a request (path already cleaned, head, parameters as far as
// they are in). Routes that change state or read secrets, the ONVIF
// operations that change the device and the ONVIF user list need the login
// whatever http_no_auth and the login switches say; GetSystemDateAndTime
// alone is open; everything else follows auth_required and http_no_auth.
login_rule request_login_rule(std::string_view path, std::string_view head, const http_params& params);

struct login_proof {
  bool proved = false;
  bool stale = false;        // a right Digest answer for a nonce the box no longer takes
  bool header_read = false;  // user and password come from the Authorization header
  std::string user;          // the header's user name
  std::string password;      // Basic: the password; Digest: the client's response
};

// Whether the request proves the web login, tried in this order: the "user"
// and "pass" parameters, the Authorization header (Basic or Digest), and on
// an ONVIF path a WS-Security UsernameToken in the body. Whatever
// http_no_auth says; a token's nonce is remembered, so ask once per request.
login_proof prove_login(const std::string& method, const std::string& url, std::string_view path,
                        std::string_view head, const http_params& params);
