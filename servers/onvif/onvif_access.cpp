// Access classes of ONVIF requests, their paths, and the login by token.
#include "servers/onvif/onvif_access.h"

#include "core/log.h"
#include "servers/onvif/onvif_ops.h"
#include "servers/onvif/ws_security.h"

// Sorts web requests by how strict a login they need and builds the HTTP text of refusals. The
// route table ties each path to an action list; the classifier looks the path up there, gathers
// the actions the body asks for and keeps the strictest class. The token check turns the
// WS-Security result into a login verdict, and the not-authorized reply is the 400 case of the
// general fault reply.
const std::vector<onvif_route>& onvif_routes() {
  static const std::vector<onvif_route> routes = {
      {"/onvif/services", onvif_list::device_then_media, true},
      {"/onvif/device_service", onvif_list::device_then_media, true},
      {"/onvif/Media", onvif_list::media, true},
      {"/onvif/imaging", onvif_list::other, true},
      {"/onvif/events", onvif_list::other, false},
      {"/onvif/ptz", onvif_list::other, false},
  };
  return routes;
}

std::vector<onvif_action> onvif_candidate_actions(onvif_list which, std::string_view body) {
  switch (which) {
    case onvif_list::device_then_media: {
      std::vector<onvif_action> actions = device_actions(body);
      std::vector<onvif_action> media = media_actions(body);
      actions.insert(actions.end(), media.begin(), media.end());
      return actions;
    }
    case onvif_list::media: return media_actions(body);
    case onvif_list::other: return other_actions(body);
  }
  return {};
}

onvif_access onvif_request_access(std::string_view path, std::string_view body) {
  for (const onvif_route& r : onvif_routes()) {
    if (path != r.path) continue;
    onvif_access access = onvif_access::read;
    // A changing action ends the search at once, since no class is stricter. A read of the user
    // list only raises the class and the loop goes on, so a later changing action still wins.
    for (onvif_action a : onvif_candidate_actions(r.which, body)) {
      if (action_changes_device(a)) return onvif_access::change;
      if (a == onvif_action::get_users) access = onvif_access::secrets;
    }
    // The vectors must match in full: a second action found by the device list leaves two entries,
    // and the class stays read.
    if (access == onvif_access::read && r.which == onvif_list::device_then_media &&
        device_actions(body) == std::vector<onvif_action>{onvif_action::get_system_date_and_time})
      access = onvif_access::open;  // the device list answers this one action and nothing else runs
    return access;
  }
  return onvif_access::read;
}

bool onvif_token_proves_login(std::string_view body) {
  return onvif_token_login_of(body) == onvif_token_login::accepted;
}

onvif_token_login onvif_token_login_of(std::string_view body) {
  username_token token = read_username_token(body);
  if (!token.present) return onvif_token_login::none;
  // Checked once and kept in a variable, because the check remembers the nonce and a second look
  // at the same token could count as a replay.
  token_check check = check_username_token(token);
  if (check != token_check::accepted) log_debug("onvif login token refused (%d)", int(check));
  switch (check) {
    case token_check::accepted: return onvif_token_login::accepted;
    case token_check::out_of_time: return onvif_token_login::out_of_time;
    case token_check::replayed: return onvif_token_login::replayed;
    case token_check::absent:
    case token_check::bad_form:
    case token_check::wrong: break;
  }
  return onvif_token_login::refused;
}

std::string onvif_fault_reply(int status, const std::string& envelope, bool head_only) {
  // A status other than 500 gets the 400 line. Content-Length is the envelope's size even when
  // head_only drops the body, as HTTP expects of an answer to HEAD.
  std::string head = std::string("HTTP/1.1 ") + (status == 500 ? "500 Internal Server Error" : "400 Bad Request") +
                     "\r\nContent-Length: " + std::to_string(envelope.size()) +
                     "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  return head_only ? head : head + envelope;
}

std::string onvif_not_authorized_reply(bool head_only) {
  return onvif_fault_reply(400, soap_fault("SOAP-ENV:Sender", "ter:NotAuthorized", "Sender not authorized"),
                           head_only);
}
