// The login a request needs before dispatch and the proof it brings.
#include "servers/web/request_login.h"

#include "core/config/config.h"
#include "servers/net/client_events.h"
#include "servers/onvif/onvif_access.h"
#include "servers/web/http_auth.h"
#include "servers/web/setter_guard.h"

namespace {

std::string onvif_body(std::string_view path, const http_params& params) {
  std::string body;
  if (!path_contains(path, "/onvif/") || !query_param(params, "xml", body)) body.clear();
  return body;
}

// The proof of an Authorization value (empty: none given).
login_proof header_proof(const std::string& method, const std::string& url, const std::string& value) {
  login_proof p;
  if (value.empty()) return p;
  if (is_basic_auth(value)) {
    if (!basic_auth_decode(value, p.user, p.password)) return login_proof{};
    p.header_read = true;
    p.proved = login_matches(p.user, p.password);
    return p;
  }
  digest_fields fields = digest_auth_fields(value);
  p.header_read = true;
  p.user = fields.username;
  p.password = fields.response;
  digest_result result = digest_check(method, url, fields);
  p.stale = result == digest_result::stale;
  p.proved = result == digest_result::accepted;
  return p;
}

}  // namespace

login_rule request_login_rule(std::string_view path, std::string_view head, const http_params& params) {
  onvif_access access = onvif_request_access(path, onvif_body(path, params));
  path_login switches = path_login_of(path, head);
  bool switched = switches.required;
  login_rule rule;
  rule.guarded = changes_state(path) || access == onvif_access::change;
  rule.soap_post_only = access == onvif_access::change;
  bool always = rule.guarded || access == onvif_access::secrets;
  rule.needs_login = always || (switched && access != onvif_access::open && !switches.switched_off);
  rule.answer_in_soap = !switched && (access == onvif_access::change || access == onvif_access::secrets);
  return rule;
}

login_proof prove_login(const std::string& method, const std::string& url, std::string_view path,
                        std::string_view head, const http_params& params) {
  std::string user, pass;
  bool given = query_param(params, "user", user) && query_param(params, "pass", pass);
  if (given && login_matches(user, pass)) {
    login_proof p;
    p.proved = true;
    return p;
  }
  std::string authorization = authorization_header(head);
  login_proof p = header_proof(method, url, authorization);
  given = given || !authorization.empty();
  login_place where = login_place::web;
  if (!p.proved && path_contains(path, "/onvif/")) {
    std::string body = onvif_body(path, params);
    onvif_token_login token = body.empty() ? onvif_token_login::none : onvif_token_login_of(body);
    p.proved = token == onvif_token_login::accepted;
    if (token == onvif_token_login::refused) {
      given = true;
      where = login_place::onvif;
    }
  }
  // A login given and wrong (a right answer for an old nonce is none: its
  // client is asked again at once) is told in the summaries.
  if (given && !p.proved && !p.stale) count_wrong_login(where, std::string(head) + std::string(path));
  return p;
}
