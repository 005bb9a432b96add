// ONVIF routes: envelope checks, the login for changes, the action lists.
#include "servers/onvif/onvif_service.h"

#include "core/config/config.h"
#include "core/log.h"
#include "servers/net/tcp_service.h"
#include "servers/onvif/onvif_ops.h"
#include "servers/onvif/soap_request.h"
#include "servers/onvif/ws_security.h"
#include "servers/web/http_auth.h"
#include "servers/web/http_service.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace {

// Turns SOAP requests on the ONVIF paths into operation calls and sends back one combined reply.
// Each registered path is bound to an action list; handle checks the envelope, settles which host,
// port and scheme the replies name, and has run_actions append each operation's output to the same
// text. A change to the device needs a login, asked for as that action is reached. Successful
// replies return through http_reply, while faults are written straight to the connection when a
// tcp_service was given.
constexpr const char* soap_content_type = "application/soap+xml; charset=utf-8";

// The request may change the device: see the header.
bool may_change_device(const http_params& params, std::string_view body) {
  const box_config& box = box_cfg();
  if (box.onvif_password_enable || box.http_no_auth) return true;
  std::string user, pass;
  // Both parameters must be present. A wrong pair does not refuse the request by itself: the token
  // in the envelope is tried next.
  if (query_param(params, "user", user) && query_param(params, "pass", pass) && login_matches(user, pass))
    return true;
  token_check check = check_username_token(read_username_token(body));
  // A request without a token is ordinary and gets no log line; it still ends in false, like a
  // refused one.
  if (check != token_check::accepted && check != token_check::absent)
    log_info("onvif login token refused (%d)", int(check));
  return check == token_check::accepted;
}

// Replaces the text, declaration line included, since soap_fault brings its own. Call it only with
// a real problem: none would fall into the default case.
void envelope_fault(soap_problem problem, onvif_reply& out) {
  out.status = 400;
  switch (problem) {
    case soap_problem::doctype:
      out.text = soap_fault("SOAP-ENV:Sender", "", "Document type declarations are not accepted");
      break;
    case soap_problem::soap11:
      out.text = soap_fault("SOAP-ENV:VersionMismatch", "", "Only SOAP 1.2 envelopes are answered");
      break;
    case soap_problem::not_soap12:
      out.text = soap_fault("SOAP-ENV:Sender", "", "No SOAP 1.2 envelope");
      break;
    default:
      out.text = soap_fault("SOAP-ENV:Sender", "", "The envelope is not complete");
      break;
  }
}

// Runs the actions in order; one that changes the device without a login
// ends the request with a fault.
void run_actions(const std::vector<onvif_action>& actions, const onvif_request& r, const http_params& params,
                 onvif_reply& out) {
  for (onvif_action a : actions) {
    // Checked per action, so read operations earlier in the list have already run; the fault
    // replaces their output as well.
    if (action_changes_device(a) && !may_change_device(params, r.body)) {
      log_info("onvif %s refused: no login", action_name(a));
      out.text = soap_fault("SOAP-ENV:Sender", "ter:NotAuthorized", "Sender not authorized");
      out.status = 400;
      return;
    }
    run_onvif_action(a, r, out);
    // The failed operation has put its fault in place of the text, so another action would append
    // to a finished fault envelope.
    if (out.status != 200) return;
  }
}

}  // namespace

service_address onvif_service_address(const std::string& local_address) {
  service_address out{local_address, 0};
  std::string nat = config_text(box_cfg().nat_addr);
  if (nat.size() > 1) {
    out.host = nat;
    std::string port;
    if (nat[0] == '[') {
      // "[2001:db8::1]:8080" has its closing bracket at index 12: the host is the 11 characters
      // from index 1, the port starts at index 14. Without a closing bracket the whole text stays
      // the host.
      size_t close = nat.find(']');
      if (close != std::string::npos) {
        out.host = nat.substr(1, close - 1);
        if (close + 1 < nat.size() && nat[close + 1] == ':') port = nat.substr(close + 2);
      }
    } else if (std::count(nat.begin(), nat.end(), ':') == 1) {  // more than one: an IPv6 address alone
      size_t colon = nat.find(':');
      out.host = nat.substr(0, colon);
      port = nat.substr(colon + 1);
    }
    // Five digits at most keep atoi within int. "70000" passes this test but fails the range
    // check, which leaves web_port 0 while the host stays cut.
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
      int n = std::atoi(port.c_str());
      if (n > 0 && n <= 65535) out.web_port = n;
    }
  }
  if (out.host.compare(0, 7, "::ffff:") == 0) out.host.erase(0, 7);
  return out;
}

bool web_port_is_tls(int listen_port) {
  const box_config& box = box_cfg();
  // The test for a positive port keeps an unknown port 0 from matching a configured port of 0.
  return box.https_enable && listen_port > 0 &&
         (listen_port == int(box.p_https_port) || listen_port == int(box.https_port));
}

void onvif_service::register_routes(http_service& http, tcp_service* service) {
  http_ = &http;
  service_ = service;
  struct row {
    const char* path;
    list which;
  };
  static const row rows[] = {
      {"/onvif/services", list::device_then_media}, {"/onvif/device_service", list::device_then_media},
      {"/onvif/Media", list::media},                {"/onvif/imaging", list::other},
      {"/onvif/events", list::other},               {"/onvif/ptz", list::other},
  };
  for (const row& r : rows) {
    list which = r.which;
    // The handler captures this, so the service object must outlive the routes.
    http.add_route(r.path, [this, which](const std::string&, http_params params, http_reply& reply,
                                         const std::string&, const std::string&, uint64_t conn, int listen_port,
                                         const std::string& local_address) {
      return handle(which, params, reply, conn, listen_port, local_address);
    });
  }
}

bool onvif_service::handle(list which, const http_params& params, http_reply& reply, uint64_t conn, int listen_port,
                           const std::string& local_address) {
  // With ONVIF off the reply is left untouched.
  if (!box_cfg().onvif_enable) return true;
  onvif_reply out;
  out.text = std::string(xml_declaration_line);
  std::string body;
  // Without an xml parameter no action runs, and the reply is the declaration line with status
  // 200.
  if (query_param(params, "xml", body)) {
    soap_problem problem = soap_envelope_problem(body);
    if (problem != soap_problem::none) {
      envelope_fault(problem, out);
    } else {
      service_address named = onvif_service_address(local_address);
      bool tls = web_port_is_tls(listen_port);
      // The request only views body, so body must stay unchanged while actions run. A port from
      // nat_addr goes before the listening port.
      onvif_request r{body, named.host, named.web_port ? named.web_port : listen_port, tls ? "https" : "http"};
      switch (which) {
        case list::device_then_media: {
          std::vector<onvif_action> actions = device_actions(body);
          if (actions.empty()) log_debug("onvif_device_service");
          run_actions(actions, r, params, out);
          // Media actions run only if the device actions wrote nothing. The declaration line is 40
          // characters, so a text of up to 41 counts as empty.
          if (out.status == 200 && out.text.size() <= xml_declaration_line.size() + 1) {
            actions = media_actions(body);
            if (actions.empty()) log_debug("onvif_media notsupported");
            run_actions(actions, r, params, out);
          }
          break;
        }
        case list::media: {
          std::vector<onvif_action> actions = media_actions(body);
          if (actions.empty()) log_debug("onvif_media notsupported");
          run_actions(actions, r, params, out);
          break;
        }
        case list::other: {
          std::vector<onvif_action> actions = other_actions(body);
          if (actions.empty()) log_debug("onvif_other notsupported");
          run_actions(actions, r, params, out);
          break;
        }
      }
    }
  }
  // Without a tcp_service even a fault leaves as an ordinary reply body.
  if (out.status == 200 || !service_) {
    reply.body = std::move(out.text);
    reply.type = soap_content_type;
    return true;
  }
  // A fault goes out with its own status line.
  std::string head = "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(out.text.size()) +
                     "\r\nContent-Type: " + soap_content_type + "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  // A HEAD request gets the same head, with Content-Length giving the size of the fault text, but
  // no body bytes.
  bool head_only = http_ && http_->head_request();
  service_->send_pieces(uint32_t(conn), head.data(), head.size(), head_only ? nullptr : out.text.data(),
                        head_only ? 0 : out.text.size());
  reply.type = "octet";
  return true;
}
