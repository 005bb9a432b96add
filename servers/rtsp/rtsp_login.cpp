// The RTSP stream login on the web server's credentials and Digest nonces.
#include "servers/rtsp/rtsp_login.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "servers/web/http_auth.h"

namespace {

class web_login final : public rtsp_login {
 public:
  verdict check(std::string_view method, std::string_view uri, std::string_view authorization) override {
    if (authorization.empty()) return verdict::refused;
    if (authorization.rfind("Digest ", 0) == 0) return digest_verdict(method, uri, authorization);
    if (!is_basic_auth(authorization)) return verdict::refused;
    std::string user;
    std::string password;
    basic_auth_decode(authorization, user, password);
    return credentials_match(user, password) ? verdict::accepted : verdict::refused;
  }

  std::string challenge(bool stale) override {
    return "WWW-Authenticate: Digest realm=\"quib\", nonce=\"" + digest_new_nonce() + "\", qop=\"auth\"" +
           (stale ? ", stale=true" : "") + "\r\nWWW-Authenticate: Basic realm=\"quib\"\r\n";
  }

 private:
  // RFC 2617 over the RTSP method; a client that ignores qop answers in the
  // RFC 2069 form, which is accepted too. The nonce is judged as the web
  // server judges it, without its counts.
  static verdict digest_verdict(std::string_view method, std::string_view uri, std::string_view authorization) {
    if (box_cfg().http_no_auth) return verdict::accepted;
    digest_fields f = digest_auth_fields(authorization);
    if (f.response.empty() || f.uri != uri) return verdict::refused;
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
    return origin == nonce_origin::alive ? verdict::accepted : verdict::stale;
  }
};

}  // namespace

rtsp_login& web_rtsp_login() {
  static web_login* login = new web_login;  // the server's threads read it until the process ends
  return *login;
}
