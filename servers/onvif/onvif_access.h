// Which ONVIF requests the web server may answer before a login, and which
// need one whatever the login switches say: the access classes of the ONVIF
// operations, from the paths and the action lists each path runs.
//
// Like the reading of requests and tokens below it, this includes nothing of
// the web server: the web server's login entry calls it, and the ONVIF
// service, which rides on the web server, takes its paths from here.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "servers/onvif/soap_request.h"

// The action lists a path runs.
enum class onvif_list { device_then_media, media, other };

// The ONVIF paths on the web server; announced: GetServices names the
// service there, so an action none of its lists knows gets a fault.
struct onvif_route {
  const char* path;
  onvif_list which;
  bool announced;
};
const std::vector<onvif_route>& onvif_routes();

// The operations the lists of a path may run for the body, in order: all
// that its first list finds, then those of the media list behind it.
std::vector<onvif_action> onvif_candidate_actions(onvif_list which, std::string_view body);

enum class onvif_access {
  // GetSystemDateAndTime alone on a path that runs the device list first:
  // answered before any login (pre-authentication), since clients read the
  // box's clock before they can make a UsernameToken it accepts. Nothing
  // else in such a request runs.
  open,
  // As the login switches say (onvif_password_enable); also every request
  // to a path that is no ONVIF path.
  read,
  // Reads the system's secrets (the user list): a proven login whatever the
  // switches say.
  secrets,
  // Changes the device (reboot, host name, scopes, clock, OSD): a proven
  // login whatever the switches say, only a POST with a SOAP content type,
  // and never from a page of another site.
  change,
};

// The class of a request to the path with the body (its "xml" parameter;
// empty when it has none): the strictest of every operation the path's
// lists may run for it.
onvif_access onvif_request_access(std::string_view path, std::string_view body);

// Whether the body carries a WS-Security UsernameToken that is right, fresh
// and not played back: the login of most ONVIF clients. Remembers the
// token's nonce, so ask once per request.
bool onvif_token_proves_login(std::string_view body);
// The same, telling a body without a token from one whose token is refused,
// and why.
enum class onvif_token_login {
  none,
  accepted,
  refused,      // a wrong user or password, or no token of the digest form: a wrong login
  out_of_time,  // the password is right, the token's time is not (its client's clock is off)
  replayed,     // the password is right, the token's nonce was taken before: played back
};
onvif_token_login onvif_token_login_of(std::string_view body);

// The whole HTTP reply that refuses a request that needs the login to a
// client the login switches let in without it: status 400 and a SOAP fault
// ter:NotAuthorized.
std::string onvif_not_authorized_reply(bool head_only);

// The whole HTTP reply that carries a SOAP fault: 500 for the receiver's
// fault, 400 for the sender's.
std::string onvif_fault_reply(int status, const std::string& envelope, bool head_only);
