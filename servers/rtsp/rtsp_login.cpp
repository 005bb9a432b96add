// The RTSP stream login on the web server's credentials and Digest nonces.
#include "servers/rtsp/rtsp_login.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "servers/net/client_events.h"
#include "servers/net/digest_nonces.h"
#include "servers/net/event_origin.h"
#include "servers/web/http_auth.h"

namespace {

class web_login final : public rtsp_login {
 public:
  verdict check(std::string_view method, std::string_view uri, std::string_view authorization) override {
    if (authorization.empty()) return verdict::refused;
    verdict v = given_login(method, uri, authorization);
    if (v == verdict::refused)
      count_wrong_login(login_place::rtsp,
                        std::string(method) + " " + std::string(uri) + " " + std::string(authorization));
    return v;
  }

  std::string challenge(bool stale) override {
    return "WWW-Authenticate: Digest realm=\"quib\", nonce=\"" + digest_new_nonce() + "\", qop=\"auth\"" +
           (stale ? ", stale=true" : "") + "\r\nWWW-Authenticate: Basic realm=\"quib\"\r\n";
  }

 private:
  static verdict given_login(std::string_view method, std::string_view uri, std::string_view authorization) {
    if (authorization.rfind("Digest ", 0) == 0) return digest_verdict(method, uri, authorization);
    if (!is_basic_auth(authorization)) return verdict::refused;
    std::string user;
    std::string password;
    basic_auth_decode(authorization, user, password);
    return credentials_match(user, password) ? verdict::accepted : verdict::refused;
  }

  // RFC 2617 over the RTSP method; a client that ignores qop answers in the
  // RFC 2069 form, which is accepted too. The nonce is judged as the web
  // server judges it, in the same table of nonces used: an answer with a
  // count is good once per count, one without on its own connection only
  // (the one whose event is delivered now), so an answer seen on the LAN
  // cannot be played back on a connection of the onlooker's.
  static verdict digest_verdict(std::string_view method, std::string_view uri, std::string_view authorization) {
    if (box_cfg().http_no_auth) return verdict::accepted;
    digest_fields f = digest_auth_fields(authorization);
    if (f.response.empty() || f.uri != uri) return verdict::refused;
    uint32_t count = 0;
    if (!f.qop.empty() && !parse_nonce_count(f.nc, count)) return verdict::refused;
    nonce_origin origin = digest_nonce_origin(f.nonce);
    if (origin == nonce_origin::foreign) return verdict::refused;
    std::string user;
    std::string password;
    {
      config_lock lock(config_mutex());
      user = box_cfg().html_username;
      password = box_cfg().html_password;
    }
    if (user.empty() || f.username != user) return verdict::refused;
    std::string ha1 = md5_hex_text(user + ":quib:" + password);
    std::string ha2 = md5_hex_text(std::string(method) + ":" + f.uri);
    std::string text = f.qop.empty() ? ha1 + ":" + f.nonce + ":" + ha2
                                     : ha1 + ":" + f.nonce + ":" + f.nc + ":" + f.cnonce + ":" + f.qop + ":" + ha2;
    if (!digest_response_matches(md5_hex_text(text), f.response)) return verdict::refused;
    if (origin != nonce_origin::alive) return verdict::stale;
    switch (use_digest_nonce(f.nonce, count, delivering_event().id)) {
      case nonce_use::accepted: return verdict::accepted;
      case nonce_use::replayed: return verdict::refused;
      case nonce_use::stale: return verdict::stale;
    }
    return verdict::refused;
  }
};

}  // namespace

rtsp_login& web_rtsp_login() {
  static web_login* login = new web_login;  // the server's threads read it until the process ends
  return *login;
}
