// The login a request needs before dispatch and the proof it brings.
#include "servers/web/request_login.h"

#include "core/config/config.h"
#include "servers/net/client_events.h"
#include "servers/onvif/onvif_access.h"
#include "servers/web/http_auth.h"
#include "servers/web/setter_guard.h"

namespace {

const std::string token_out_of_time =
    "ONVIF tokens with the right password refused for their time (the client's clock is off)";
const std::string token_replayed = "ONVIF tokens with the right password refused for a nonce used before";

std::string onvif_body(std::string_view path, const http_params& params) {
  std::string body;
  if (!path_contains(path, "/onvif/") || !query_param(params, "xml", body)) body.clear();
  return body;
}

// The "user" and "pass" parameters, unless they are the pair already
// judged with the head.
void judge_params(login_proof& p, const http_params& params) {
  std::string user, pass;
  if (!query_param(params, "user", user) || !query_param(params, "pass", pass)) return;
  if (p.params_judged && user == p.params_user && pass == p.params_pass) return;
  p.params_judged = true;
  p.params_user = user;
  p.params_pass = pass;
  if (login_matches(user, pass))
    p.proved = true;
  else
    count_wrong_login(login_place::web, "user=" + user + "&pass=" + pass);
}

// An Authorization value (empty: none given). One of another scheme weighs
// no password: refused, and no wrong login.
void judge_header(login_proof& p, const std::string& method, const std::string& url, std::string_view value) {
  if (value.empty()) return;
  login_scheme scheme = login_scheme_of(value);
  if (scheme == login_scheme::other) return;
  bool right = false;
  if (scheme == login_scheme::basic) {
    std::string user, password;
    if (basic_auth_decode(value, user, password)) {
      p.header_read = true;
      p.user = std::move(user);
      p.password = std::move(password);
      right = login_matches(p.user, p.password);
    }
  } else {
    digest_fields fields = digest_auth_fields(value);
    p.header_read = true;
    p.user = fields.username;
    p.password = fields.response;
    digest_result result = digest_check(method, url, fields);
    // A right answer for an old nonce or count is no wrong login: its client
    // is asked again at once. Nor is an answer refused before its password
    // was weighed. That spares this answer alone.
    p.stale = result == digest_result::stale;
    right = result == digest_result::accepted;
    if (result == digest_result::unweighed) return;
  }
  if (right)
    p.proved = true;
  else if (!p.stale)
    count_wrong_login(login_place::web, value);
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

void prove_head_login(login_proof& proof, const std::string& method, const std::string& url, std::string_view head,
                      const http_params& params) {
  if (proof.head_judged) return;
  proof.head_judged = true;
  judge_params(proof, params);
  judge_header(proof, method, url, authorization_header(head));
}

void prove_whole_login(login_proof& proof, const std::string& method, const std::string& url, std::string_view path,
                       std::string_view head, const http_params& params) {
  prove_head_login(proof, method, url, head, params);
  if (proof.body_judged) return;
  proof.body_judged = true;
  judge_params(proof, params);
  std::string body = onvif_body(path, params);
  if (body.empty()) return;
  proof.token = onvif_token_login_of(body);
  if (proof.token == onvif_token_login::accepted) proof.proved = true;
  if (proof.token == onvif_token_login::refused) count_wrong_login(login_place::onvif, body);
}

void tell_refused_token(login_proof& proof) {
  // A right password refused for its token's time or nonce is no wrong
  // login: the summaries tell it apart, a clock to set or a request played
  // back, once for the request.
  if (proof.token_told) return;
  if (proof.token == onvif_token_login::out_of_time) count_client_event(token_out_of_time);
  if (proof.token == onvif_token_login::replayed) count_client_event(token_replayed);
  proof.token_told = true;
}
