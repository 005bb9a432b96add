// The one login entry of the web server and of the ONVIF paths it carries:
// what a request must show before it is dispatched, and whether it shows it.
// The request flow of a web connection calls both; the access classes of the
// ONVIF operations come from servers/onvif/onvif_access.h, which knows
// nothing of the web server.
#pragma once
#include <string>
#include <string_view>

#include "servers/onvif/onvif_access.h"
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

// What a request proves of the login, judged proof by proof as the request
// arrives: each proof it carries is judged once, and each wrong one is
// counted once in the summaries, whatever else the request carried.
struct login_proof {
  bool proved = false;       // one of its proofs is right
  bool stale = false;        // its Digest answer is right, for a nonce or count the box no longer takes
  bool header_read = false;  // user and password come from the Authorization header
  std::string user;          // the header's user name
  std::string password;      // Basic: the password; Digest: the client's response
  // What is judged so far: the head's proofs, the body's, and the "user"
  // and "pass" parameters judged with the head (found again among the whole
  // request's parameters, they are not judged again).
  bool head_judged = false;
  bool body_judged = false;
  bool params_judged = false;
  std::string params_user, params_pass;
  // What the body's UsernameToken came to, once judged.
  onvif_token_login token = onvif_token_login::none;
  bool token_told = false;  // its refusal for time or nonce is told
};

// Judges what the head proves, once: the "user" and "pass" parameters
// (params: those in so far, the URL's while the body is still to come) and
// the Authorization header (Basic or Digest). Whatever http_no_auth says.
void prove_head_login(login_proof& proof, const std::string& method, const std::string& url, std::string_view head,
                      const http_params& params);
// Judges, once, what the whole request proves beyond its head's proofs
// (judged first when they are not yet): the "user" and "pass" parameters of
// the whole request (params) and, on an ONVIF path, a WS-Security
// UsernameToken in the body. A token's nonce is remembered, which is why
// each proof is judged only once.
void prove_whole_login(login_proof& proof, const std::string& method, const std::string& url, std::string_view path,
                       std::string_view head, const http_params& params);
// Tells, once for the request, a UsernameToken with the right password
// refused for its time or its nonce (no wrong login): called for a request
// that needs the login, once its proofs are judged. One that needs none,
// GetSystemDateAndTime, which an ONVIF client asks first to learn the box's
// clock, tells nothing.
void tell_refused_token(login_proof& proof);
