// The RTSP stream login on the web server's credentials and Digest nonces.
#include "servers/rtsp/rtsp_login.h"

#include <openssl/crypto.h>

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "servers/web/http_auth.h"

namespace {

class web_login final : public rtsp_login {
 public:
  bool accept(std::string_view method, std::string_view uri, std::string_view authorization) override {
    if (authorization.empty()) return false;
    if (authorization.rfind("Digest ", 0) == 0) return digest_ok(method, uri, authorization);
    if (!is_basic_auth(authorization)) return false;
    std::string user;
    std::string password;
    basic_auth_decode(authorization, user, password);
    return credentials_match(user, password);
  }

  std::string challenge() override {
    return "WWW-Authenticate: Digest realm=\"quib\", nonce=\"" + digest_new_nonce() +
           "\", qop=\"auth\"\r\nWWW-Authenticate: Basic realm=\"quib\"\r\n";
  }

 private:
  // RFC 2617 over the RTSP method; a client that ignores qop answers in the
  // RFC 2069 form, which is accepted too.
  static bool digest_ok(std::string_view method, std::string_view uri, std::string_view authorization) {
    if (box_cfg().http_no_auth) return true;
    digest_fields f = digest_auth_fields(authorization);
    if (f.response.empty() || f.uri != uri || !digest_nonce_fresh(f.nonce)) return false;
    std::string user;
    std::string password;
    {
      config_lock lock(config_mutex());
      user = box_cfg().html_username;
      password = box_cfg().html_password;
    }
    if (user.empty() || f.username != user) return false;
    std::string ha1 = md5_hex_text(user + ":quib:" + password);
    std::string ha2 = md5_hex_text(std::string(method) + ":" + f.uri);
    std::string text = f.qop.empty() ? ha1 + ":" + f.nonce + ":" + ha2
                                     : ha1 + ":" + f.nonce + ":" + f.nc + ":" + f.cnonce + ":" + f.qop + ":" + ha2;
    std::string want = md5_hex_text(text);
    return want.size() == f.response.size() && CRYPTO_memcmp(want.data(), f.response.data(), want.size()) == 0;
  }
};

}  // namespace

rtsp_login& web_rtsp_login() {
  static web_login* login = new web_login;  // the server's threads read it until the process ends
  return *login;
}
