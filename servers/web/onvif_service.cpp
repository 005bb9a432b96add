// ONVIF routes: envelope checks, the login for changes, the action lists.
#include "servers/web/onvif_service.h"

#include "core/client_text.h"
#include "core/config/config.h"
#include "core/log.h"
#include "servers/net/tcp_service.h"
#include "servers/onvif/onvif_access.h"
#include "servers/onvif/onvif_ops.h"
#include "servers/onvif/soap_request.h"
#include "servers/web/http_service.h"
#include "servers/web/setter_rules.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Answers ONVIF SOAP requests that arrive on web routes. Each route carries an action list and an
// announced flag into handle, which checks the envelope, settles the host, port and scheme that
// replies name, and runs the actions found in the body against one shared onvif_reply. Its status
// steers the flow: anything but 200 stops the remaining actions. A 200 leaves through the
// http_reply, while a fault is written straight to the connection when a tcp_service is there.
constexpr const char* soap_content_type = "application/soap+xml; charset=utf-8";

// Replaces the text put in out so far, so the declaration handle started with is dropped. Problems
// without a case of their own are reported as an incomplete envelope.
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

void run_actions(const std::vector<onvif_action>& actions, const onvif_request& r, onvif_reply& out) {
  for (onvif_action a : actions) {
    run_onvif_action(a, r, out);
    // The first fault ends the run, so later actions neither take effect nor write over its text.
    if (out.status != 200) return;
  }
}

// An announced service asked for an action it does not know.
void action_not_supported(std::string_view body, onvif_reply& out) {
  std::string action = body_action(body);
  // The action name comes from the client, so it is passed through client_text_for_log before it
  // reaches the log.
  log_info("onvif action not supported: %s", client_text_for_log(action).c_str());
  out.text = soap_fault("SOAP-ENV:Receiver", "ter:ActionNotSupported",
                        (action.empty() ? std::string("No action") : "The action " + action) + " is not supported");
  out.status = 500;
}

// The ONVIF operations change settings through the web setters' rules. A name
// the rule refuses, or would have to clean (characters a host name cannot
// hold), is refused whole.
class setter_settings final : public onvif_settings {
 public:
  outcome store_hostname(const std::string& name) override {
    const setter_rule* rule = find_setter_rule(setter_route::sys, "hostname");
    http_params params{{"hostname", name}};
    setter_run run(params);
    // The null test must come first, as the other two dereference rule. Comparing the text after
    // take with the name sent catches a value the rule altered, so commit is reached only with the
    // exact name the client asked for.
    if (!rule || !run.take(*rule) || run.text(rule->field) != name) return outcome::refused;
    return run.commit(false) ? outcome::stored : outcome::not_saved;
  }
};

}  // namespace

service_address onvif_service_address(const std::string& local_address) {
  service_address out{local_address, 0};
  std::string nat = config_text(box_cfg().nat_addr);
  // An empty or one-character nat_addr counts as unset and leaves the local address with port 0.
  if (nat.size() > 1) {
    out.host = nat;
    std::string port;
    if (nat[0] == '[') {
      size_t close = nat.find(']');
      if (close != std::string::npos) {
        // For "[2001:db8::1]:8080" the bracket closes at index 12, so the host is the 11
        // characters from index 1 and the port text starts at index 14. Without a closing bracket
        // the host stays the whole text.
        out.host = nat.substr(1, close - 1);
        if (close + 1 < nat.size() && nat[close + 1] == ':') port = nat.substr(close + 2);
      }
    } else if (std::count(nat.begin(), nat.end(), ':') == 1) {  // more than one: an IPv6 address alone
      size_t colon = nat.find(':');
      out.host = nat.substr(0, colon);
      port = nat.substr(colon + 1);
    }
    // At most five digits reach atoi, so it cannot overflow. "70000" passes this test but fails
    // the range check below, which leaves web_port 0.
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
      int n = std::atoi(port.c_str());
      if (n > 0 && n <= 65535) out.web_port = n;
    }
  }
  if (out.host.compare(0, 7, "::ffff:") == 0) out.host.erase(0, 7);
  return out;
}

// The listen_port > 0 test keeps an unknown port of 0 from matching an HTTPS port configured as 0.
bool web_port_is_tls(int listen_port) {
  const box_config& box = box_cfg();
  return box.https_enable && listen_port > 0 &&
         (listen_port == int(box.p_https_port) || listen_port == int(box.https_port));
}

void onvif_service::register_routes(http_service& http, tcp_service* service) {
  http_ = &http;
  service_ = service;
  for (const onvif_route& r : onvif_routes()) {
    // The lambda runs long after this loop, so it takes copies of these two values instead of the
    // reference r. It also holds this, so the service must outlive the registered routes.
    onvif_list which = r.which;
    bool announced = r.announced;
    http.add_route(r.path, [this, which, announced](const std::string&, http_params params, http_reply& reply,
                                                    const std::string&, const std::string&, uint64_t conn,
                                                    int listen_port, const std::string& local_address) {
      return handle(which, announced, params, reply, conn, listen_port, local_address);
    });
  }
}

bool onvif_service::handle(onvif_list which, bool announced, const http_params& params, http_reply& reply, uint64_t conn,
                           int listen_port, const std::string& local_address) {
  // With ONVIF switched off the reply is left untouched.
  if (!box_cfg().onvif_enable) return true;
  onvif_reply out;
  // The declaration alone is the answer when there is no "xml" parameter, or when a service that
  // is not announced gets an unknown action.
  out.text = std::string(xml_declaration_line);
  std::string body;
  if (query_param(params, "xml", body)) {
    soap_problem problem = soap_envelope_problem(body);
    if (problem != soap_problem::none) {
      envelope_fault(problem, out);
    } else {
      service_address named = onvif_service_address(local_address);
      bool tls = web_port_is_tls(listen_port);
      setter_settings settings;
      // A port named in nat_addr wins over the listening port, but the scheme still follows the
      // listener the request came in on.
      onvif_request r{body, named.host, named.web_port ? named.web_port : listen_port, tls ? "https" : "http",
                      &settings};
      // The requests that change the device were settled before dispatch.
      bool known = false;
      switch (which) {
        case onvif_list::device_then_media: {
          std::vector<onvif_action> actions = device_actions(body);
          if (actions.empty()) log_debug("onvif_device_service");
          run_actions(actions, r, out);
          known = !actions.empty();
          // The media list is tried only while the device actions have written nothing beyond the
          // declaration, with one character of slack. Without this test, a body matching both
          // lists could be answered twice.
          if (out.status == 200 && out.text.size() <= xml_declaration_line.size() + 1) {
            actions = media_actions(body);
            if (actions.empty()) log_debug("onvif_media notsupported");
            run_actions(actions, r, out);
            known = known || !actions.empty();
          }
          break;
        }
        case onvif_list::media: {
          std::vector<onvif_action> actions = media_actions(body);
          if (actions.empty()) log_debug("onvif_media notsupported");
          run_actions(actions, r, out);
          known = !actions.empty();
          break;
        }
        case onvif_list::other: {
          std::vector<onvif_action> actions = other_actions(body);
          if (actions.empty()) log_debug("onvif_other notsupported");
          run_actions(actions, r, out);
          known = !actions.empty();
          break;
        }
      }
      // An action that ran and failed has set known, so its own fault is not overwritten here.
      if (!known && announced) action_not_supported(body, out);
    }
  }
  // Without a tcp_service a fault cannot be sent directly, so its text goes out as the reply body
  // instead.
  if (out.status == 200 || !service_) {
    reply.body = std::move(out.text);
    reply.type = soap_content_type;
    return true;
  }
  // A fault goes out with its own status line.
  std::string whole = onvif_fault_reply(out.status, out.text, http_ && http_->head_request());
  // The complete response is sent here, so reply.body is not filled.
  service_->send_pieces(uint32_t(conn), whole.data(), whole.size(), nullptr, 0);
  reply.type = "octet";
  return true;
}
