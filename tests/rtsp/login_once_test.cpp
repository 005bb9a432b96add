// A newcomer's Digest answer is judged once, at its admission, and that
// verdict carried to the request it came with. The box's web and RTSP
// servers share one table of used nonces, and the web server's dispatcher
// runs on a thread of its own: a browser on the same nonce may take the next
// count between the RTSP admission and the request's own check. Nothing a
// test can send over sockets holds that window open, so the login here is
// the box's own behind a seam that runs such a web request, on another
// thread, right after each verdict it gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "servers/net/digest_check.h"
#include "servers/net/event_origin.h"
#include "servers/rtsp/rtsp_user.h"
#include "servers/rtsp/sdp_store.h"
#include "tests/rtsp/rtsp_fakes.h"

namespace {

constexpr conn_id rtsp_conn = 120;
constexpr conn_id web_conn = 121;
const std::string url = "rtsp://10.0.0.5:554/live/0";

std::string hex_count(uint32_t count) {
  char nc[16];
  std::snprintf(nc, sizeof nc, "%08x", unsigned(count));
  return nc;
}

// What a client sends for a Digest login with qop auth.
digest_fields answer(const std::string& method, const std::string& uri, const std::string& nonce, uint32_t count) {
  digest_fields f;
  f.username = "owner";
  f.uri = uri;
  f.nonce = nonce;
  f.nc = hex_count(count);
  f.cnonce = "c0ffee";
  f.qop = "auth";
  f.response = md5_hex_text(md5_hex_text("owner:quib:s3cret") + ":" + nonce + ":" + f.nc + ":c0ffee:auth:" +
                            md5_hex_text(method + ":" + uri));
  return f;
}

std::string authorization_line(const digest_fields& f) {
  return "Authorization: Digest username=\"" + f.username + "\", realm=\"quib\", nonce=\"" + f.nonce + "\", uri=\"" +
         f.uri + "\", qop=auth, nc=" + f.nc + ", cnonce=\"" + f.cnonce + "\", response=\"" + f.response + "\"\r\n";
}

// The box's RTSP login; after each verdict, a web client on the same nonce
// sends its next request (the count after the one just judged) through the
// web's Digest check, on another thread as the web dispatcher would.
class login_beside_the_web final : public rtsp_login {
 public:
  verdict check(std::string_view method, std::string_view uri, std::string_view authorization) override {
    verdict v = web_rtsp_login().check(method, uri, authorization);
    digest_fields sent = digest_auth_fields(authorization);
    uint32_t count = 0;
    if (parse_nonce_count(sent.nc, count)) {
      std::thread web([&] {
        static const std::string address = "192.0.2.7";
        delivering_scope origin(web_conn, &address);
        web_results.push_back(digest_check("GET", "/get_sys", answer("GET", "/get_sys", sent.nonce, count + 1)));
      });
      web.join();
    }
    return v;
  }
  std::string challenge(bool stale) override { return web_rtsp_login().challenge(stale); }
  std::vector<digest_result> web_results;
};

class login_once : public ::testing::Test, protected rtsp_test_parts {
 protected:
  void SetUp() override {
    {
      config_lock guard(config_mutex());
      saved_ = box_cfg();
      box_cfg().html_username = "owner";
      box_cfg().html_password = "s3cret";
      box_cfg().http_no_auth = 0;
    }
    clear_sdp_store();
    rtsp_store_sdp(0, true, false, "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, follow_on::same);
    config.s.password_enable = true;
    context.service = &service;
    context.login = &seam;
  }
  void TearDown() override {
    config_lock guard(config_mutex());
    box_cfg() = saved_;
  }

  box_config saved_;
  fake_service service;
  login_beside_the_web seam;
};

}  // namespace

TEST_F(login_once, a_newcomers_right_digest_login_is_taken_though_the_web_uses_its_nonce_meanwhile) {
  const std::string nonce = digest_new_nonce();
  rtsp_user newcomer(context, rtsp_conn, 20080);
  static const std::string address = "192.0.2.9";
  {
    delivering_scope origin(rtsp_conn, &address);
    newcomer.on_data(chunk_of("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n" +
                              authorization_line(answer("DESCRIBE", url, nonce, 1)) + "\r\n"));
  }
  std::string reply = service.take(rtsp_conn);
  EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("m=video"), std::string::npos) << reply;
  // The connection was let in as logged in, and the web's request was taken.
  EXPECT_EQ(service.decisions, (std::vector<std::pair<conn_id, bool>>{{rtsp_conn, true}}));
  ASSERT_FALSE(seam.web_results.empty());
  EXPECT_EQ(seam.web_results.front(), digest_result::accepted);
}
