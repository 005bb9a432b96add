// The web login in front of the ONVIF paths: a WS-Security UsernameToken and
// HTTP Digest both prove it; Digest nonces of logged-in clients outlive
// floods of unanswered challenges.
#include "core/config/config.h"
#include "servers/web/onvif_service.h"
#include "servers/onvif/ws_security.h"
#include "servers/web/http_auth.h"
#include "servers/web/http_service.h"
#include "tests/onvif/onvif_fixture.h"
#include "tests/onvif/onvif_peer.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string nonce_of(const std::string& challenge) {
  size_t at = challenge.find("nonce=\"");
  return at == std::string::npos ? "" : challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
}

// The Authorization value a client sends for a Digest login (qop auth).
std::string digest_value(const std::string& nonce, int nc, const std::string& uri, const std::string& method,
                         const std::string& password = "pw") {
  char count[16];
  std::snprintf(count, sizeof count, "%08x", nc);
  std::string ha1 = md5_hex_text("admin:quib:" + password);
  std::string ha2 = md5_hex_text(method + ":" + uri);
  std::string response = md5_hex_text(ha1 + ":" + nonce + ":" + count + ":0a4f113b:auth:" + ha2);
  return "Digest username=\"admin\", realm=\"quib\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", qop=auth, nc=" +
         count + ", cnonce=\"0a4f113b\", response=\"" + response + "\"";
}

class onvif_login : public onvif_web_fixture {
 protected:
  void SetUp() override {
    onvif_web_fixture::SetUp();
    config_lock guard(config_mutex());
    box_cfg().http_no_auth = 0;
    box_cfg().onvif_password_enable = 1;
  }
  std::string post(const std::string& body, const std::string& authorization = "") {
    std::string head = "POST /onvif/device_service HTTP/1.1\r\nHost: box\r\nContent-Type: application/soap+xml\r\n";
    if (!authorization.empty()) head += "Authorization: " + authorization + "\r\n";
    return exchange(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, "127.0.0.1");
  }
  static bool ok(const std::string& reply) { return reply.rfind("HTTP/1.1 200", 0) == 0; }
  static bool challenged(const std::string& reply) { return reply.rfind("HTTP/1.1 401", 0) == 0; }
};

TEST_F(onvif_login, a_username_token_or_digest_proves_the_login_before_dispatch) {
  const std::string info = "<tds:GetDeviceInformation/>";
  std::string refused = post(soap_envelope(info));
  ASSERT_TRUE(challenged(refused)) << refused;
  // Clients that parse the challenge by its first field look for the realm there.
  EXPECT_NE(refused.find("WWW-Authenticate: Digest realm=\"quib\", "), std::string::npos) << refused;

  // The clock is read before any login (a client needs it for its token);
  // nothing else rides along.
  std::string clock = post(soap_envelope("<tds:GetSystemDateAndTime/>"));
  EXPECT_TRUE(ok(clock)) << clock;
  EXPECT_NE(clock.find("<tds:GetSystemDateAndTimeResponse>"), std::string::npos) << clock;
  EXPECT_TRUE(challenged(post(soap_envelope("<tds:GetSystemDateAndTime/><tds:GetCapabilities/>"))));
  std::string only_clock = post(soap_envelope("<tds:GetSystemDateAndTime/><tds:SetHostname><tds:Name>x</tds:Name>"
                                              "</tds:SetHostname>"));
  EXPECT_NE(only_clock.find("<tds:GetSystemDateAndTimeResponse>"), std::string::npos) << only_clock;
  EXPECT_EQ(box_cfg().hostname, "studio1");

  std::string token = soap_envelope(info, "admin", "pw");
  std::string answered = post(token);
  EXPECT_TRUE(ok(answered)) << answered;
  EXPECT_NE(answered.find("<tds:Manufacturer>tq</tds:Manufacturer>"), std::string::npos) << answered;
  EXPECT_TRUE(challenged(post(token))) << "the same token played back";
  EXPECT_TRUE(challenged(post(soap_envelope(info, "admin", "px"))));
  EXPECT_TRUE(challenged(post(soap_envelope(info, "root", "pw"))));

  // A change with a token is made once: the token is not checked twice.
  std::string renamed = post(
      soap_envelope("<tds:SetHostname><tds:Name>studio2</tds:Name></tds:SetHostname>", "admin", "pw"));
  EXPECT_TRUE(ok(renamed)) << renamed;
  EXPECT_EQ(box_cfg().hostname, "studio2");

  // Digest keeps working, without a token.
  std::string nonce = nonce_of(refused);
  std::string digest = post(soap_envelope(info), digest_value(nonce, 1, "/onvif/device_service", "POST"));
  EXPECT_TRUE(ok(digest)) << digest;
}

// A client that answered its challenge keeps its nonce (RFC 7616 nonce count
// going up) while others fetch many more challenges than the table holds.
TEST_F(onvif_login, an_answered_digest_nonce_outlives_a_flood_of_unanswered_ones) {
  const std::string uri = "/onvif/device_service";
  std::string kept = nonce_of(digest_challenge());
  std::string unanswered = nonce_of(digest_challenge());
  ASSERT_EQ(digest_check("GET", uri, digest_auth_fields(digest_value(kept, 1, uri, "GET"))), digest_result::accepted);
  for (size_t i = 0; i < digest_nonce_table_size + 76; ++i) digest_challenge();
  EXPECT_EQ(digest_check("GET", uri, digest_auth_fields(digest_value(kept, 2, uri, "GET"))), digest_result::accepted);
  // Challenges take no room: a nonce not answered yet is still good.
  EXPECT_EQ(digest_check("GET", uri, digest_auth_fields(digest_value(unanswered, 1, uri, "GET"))),
            digest_result::accepted);
  // A count seen before is still not taken: its client is asked again.
  EXPECT_EQ(digest_check("GET", uri, digest_auth_fields(digest_value(kept, 2, uri, "GET"))), digest_result::stale);
}

}  // namespace
