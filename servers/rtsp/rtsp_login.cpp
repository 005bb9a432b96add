// The RTSP stream login on the web server's credentials and Digest nonces.
#include "servers/rtsp/rtsp_login.h"

#include "servers/net/box_login.h"
#include "servers/net/client_events.h"
#include "servers/net/digest_check.h"

namespace {

class web_login final : public rtsp_login {
 public:
  verdict check(std::string_view method, std::string_view uri, std::string_view authorization) override {
    if (authorization.empty()) return verdict::refused;
    bool weighed = true;
    verdict v = given_login(method, uri, authorization, weighed);
    if (v == verdict::refused && weighed)
      count_wrong_login(login_place::rtsp,
                        std::string(method) + " " + std::string(uri) + " " + std::string(authorization));
    return v;
  }

  std::string challenge(bool stale) override {
    return "WWW-Authenticate: " + digest_challenge_value(stale) + "\r\nWWW-Authenticate: Basic realm=\"quib\"\r\n";
  }

 private:
  // weighed: false for a login refused before its password was weighed (a
  // scheme of neither kind, digest_result::unweighed).
  static verdict given_login(std::string_view method, std::string_view uri, std::string_view authorization,
                             bool& weighed) {
    login_scheme scheme = login_scheme_of(authorization);
    if (scheme == login_scheme::other) {
      weighed = false;
      return verdict::refused;
    }
    bool digest = scheme == login_scheme::digest;
    // With http_no_auth any Basic or Digest login opens the stream.
    if (login_switched_off()) return verdict::accepted;
    if (digest) {
      switch (digest_check(method, uri, digest_auth_fields(authorization))) {
        case digest_result::accepted: return verdict::accepted;
        case digest_result::stale: return verdict::stale;
        case digest_result::refused: return verdict::refused;
        case digest_result::unweighed: weighed = false; return verdict::refused;
      }
      return verdict::refused;
    }
    std::string user;
    std::string password;
    if (!basic_auth_decode(authorization, user, password)) return verdict::refused;
    return login_matches(user, password) ? verdict::accepted : verdict::refused;
  }
};

}  // namespace

rtsp_login& web_rtsp_login() {
  static web_login* login = new web_login;  // the server's threads read it until the process ends
  return *login;
}
