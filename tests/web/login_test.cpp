// Which paths need the login, and Basic, Digest and parameter credentials.
#include "platform/clock.h"
#include "servers/web/http_auth.h"
#include "servers/web/http_service.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

namespace {

std::string base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = unsigned(uint8_t(in[i])) << 16 | unsigned(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(a[(n >> k) & 63]);
  }
  if (i + 1 == in.size()) {
    unsigned n = unsigned(uint8_t(in[i])) << 16;
    out += std::string{a[n >> 18], a[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned n = unsigned(uint8_t(in[i])) << 16 | unsigned(uint8_t(in[i + 1])) << 8;
    out += std::string{a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return out;
}

std::string nonce_of(const std::string& challenge) {
  size_t at = challenge.find("nonce=\"");
  return at == std::string::npos ? "" : challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
}

// What a client sends for a Digest login (RFC 2617, qop auth).
std::string digest_header(const std::string& user, const std::string& password, const std::string& method,
                          const std::string& uri, const std::string& nonce, bool upper = false) {
  std::string ha1 = md5_hex_text(user + ":quib:" + password);
  std::string ha2 = md5_hex_text(method + ":" + uri);
  std::string response = md5_hex_text(ha1 + ":" + nonce + ":00000001:0a4f113b:auth:" + ha2);
  if (upper)
    for (auto& c : response) c = char(std::toupper(static_cast<unsigned char>(c)));
  return "Digest username=\"" + user + "\", realm=\"quib\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"";
}

class login : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    set_login("admin", "s3cret");
    {
      config_lock guard(config_mutex());
      group_cfg().streams[2].http_ts_uri = "/live/2.ts";
      group_cfg().streams[2].http_hls_uri = "/live/2.m3u8";
      group_cfg().streams[2].http_flv_uri = "/live/2.flv";
    }
    http.add_route("/get_status", [this](const std::string&, http_params, http_reply& reply,
                                         const std::string& user, const std::string&, uint64_t, int,
                                         const std::string&) {
      ++dispatched;
      last_user = user;
      reply.type = "text/xml";
      reply.body = "<ok/>";
      return true;
    });
    http.on_accept(id, 80, &service);
  }

  std::string request(const std::string& target, const std::string& extra_headers = "",
                      const std::string& method = "GET") {
    http.on_data(id, chunk_of(method + " " + target + " HTTP/1.1\r\nHost: box\r\n" + extra_headers + "\r\n"));
    return service.take(id);
  }
  static bool is_challenge(const std::string& reply) { return reply.rfind("HTTP/1.1 401 UNAUTHORIZED\r\n", 0) == 0; }

  const conn_id id = 200;
  recording_service service;
  http_service http;
  int dispatched = 0;
  std::string last_user;
};

TEST_F(login, decision_table) {
  struct row {
    const char* path;
    const char* head;
    int ts_password, onvif_password;
    bool required;
  };
  const char* plain = "GET / HTTP/1.1\r\nHost: b\r\n\r\n";
  const char* edge = "GET / HTTP/1.1\r\nUser-Agent: Mozilla Edge/18\r\n\r\n";
  const row rows[] = {
      {"/get_status", plain, 0, 0, true},
      {"/live/2.ts", plain, 0, 0, false},
      {"/index.htm", plain, 0, 0, false},
      {"/index.html", plain, 0, 0, false},
      {"/onvif/device_service", plain, 0, 0, false},
      {"/", plain, 0, 0, true},
      {"/", edge, 0, 0, false},
      {"/up.rar", plain, 0, 0, true},
      {"/box.ini", plain, 0, 0, true},
      {"/live/2.ts", plain, 1, 0, true},
      {"/live/2.m3u8", plain, 1, 0, true},
      {"/live/2.flv", plain, 1, 0, false},
      {"/live/2.flv", plain, 0, 0, false},
      {"/onvif/Media", plain, 0, 1, true},
      {"/onvif/../get_status", plain, 0, 0, true},  // not open through "/onvif/"
  };
  for (const auto& r : rows) {
    box_cfg().httpts_password_enable = uint32_t(r.ts_password);
    box_cfg().onvif_password_enable = uint32_t(r.onvif_password);
    EXPECT_EQ(auth_required(r.path, r.head), r.required) << r.path << " ts=" << r.ts_password;
  }
}

TEST_F(login, missing_credentials_get_the_challenge_and_the_connection_goes_on) {
  std::string reply = request("/get_status");
  ASSERT_TRUE(is_challenge(reply)) << reply;
  EXPECT_NE(reply.find("WWW-Authenticate: Digest qop=\"auth\", realm=\"quib\", nonce=\""), std::string::npos);
  EXPECT_NE(reply.find("\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"), std::string::npos);
  EXPECT_EQ(dispatched, 0);
  EXPECT_FALSE(service.lingering[id]);
  // Two challenges carry two different nonces.
  EXPECT_NE(nonce_of(reply), nonce_of(request("/get_status")));
}

TEST_F(login, parameters_and_basic) {
  struct row {
    std::string target;
    std::string headers;
    bool accepted;
  };
  const row rows[] = {
      {"/get_status?user=admin&pass=s3cret", "", true},
      {"/get_status?user=admin&pass=wrong", "", false},
      {"/get_status?user=admin&pass=wrong", "Authorization: Basic " + base64("admin:s3cret") + "\r\n", true},
      {"/get_status", "Authorization: Basic " + base64("admin:s3cret") + "\r\n", true},
      {"/get_status", "Authorization: Basic " + base64("admin:wrong") + "\r\n", false},
      {"/get_status", "Authorization: Basic " + base64("admins3cret") + "\r\n", false},
      {"/get_status", "Authorization: Basic " + base64(":s3cret") + "\r\n", false},
      {"/get_status", "authorization: Basic " + base64("admin:s3cret") + "\r\n", false},
  };
  for (const auto& r : rows) {
    int before = dispatched;
    std::string reply = request(r.target, r.headers);
    EXPECT_EQ(dispatched - before, r.accepted ? 1 : 0) << r.target << " " << r.headers;
    EXPECT_EQ(is_challenge(reply), !r.accepted);
  }
}

TEST_F(login, basic_password_may_hold_colons_and_changes_apply_at_once) {
  set_login("admin", "a:b:c");
  EXPECT_FALSE(is_challenge(request("/get_status", "Authorization: Basic " + base64("admin:a:b:c") + "\r\n")));
  EXPECT_EQ(last_user, "admin");
  set_login("admin", "new");
  EXPECT_TRUE(is_challenge(request("/get_status", "Authorization: Basic " + base64("admin:a:b:c") + "\r\n")));
}

TEST_F(login, digest_with_an_issued_nonce) {
  std::string nonce = nonce_of(request("/get_status"));
  ASSERT_EQ(nonce.size(), 64u);
  struct row {
    const char* what;
    std::string header;
    bool accepted;
  };
  const row rows[] = {
      {"right", digest_header("admin", "s3cret", "GET", "/get_status?a=1", nonce), true},
      {"upper-case response", digest_header("admin", "s3cret", "GET", "/get_status?a=1", nonce, true), false},
      {"wrong password", digest_header("admin", "nope", "GET", "/get_status?a=1", nonce), false},
      {"uri of another request", digest_header("admin", "s3cret", "GET", "/get_sys", nonce), false},
      {"nonce never issued", digest_header("admin", "s3cret", "GET", "/get_status?a=1", "abcd"), false},
      {"nonce with a changed stamp",
       digest_header("admin", "s3cret", "GET", "/get_status?a=1", "1" + nonce.substr(1)), false},
  };
  for (const auto& r : rows) {
    int before = dispatched;
    std::string reply = request("/get_status?a=1", "Authorization: " + r.header + "\r\n");
    EXPECT_EQ(dispatched - before, r.accepted ? 1 : 0) << r.what;
  }
  // POST hashes its own method.
  int before = dispatched;
  request("/get_status", "Authorization: " + digest_header("admin", "s3cret", "POST", "/get_status", nonce) + "\r\n",
          "POST");
  EXPECT_EQ(dispatched, before + 1);
}

TEST_F(login, digest_nonce_expires) {
  platform::manual_clock clock;
  platform::set_clock(&clock);
  std::string nonce = nonce_of(request("/get_status"));
  std::string header = "Authorization: " + digest_header("admin", "s3cret", "GET", "/get_status", nonce) + "\r\n";
  EXPECT_FALSE(is_challenge(request("/get_status", header)));
  clock.advance_ms(digest_nonce_life_ms + 1);
  std::string reply = request("/get_status", header);  // replayed after its life
  EXPECT_TRUE(is_challenge(reply));
  EXPECT_NE(nonce_of(reply), nonce);
  platform::set_clock(nullptr);
}

TEST_F(login, digest_follows_a_password_change) {
  std::string nonce = nonce_of(request("/get_status"));
  auto header = [&](const std::string& pw) {
    return "Authorization: " + digest_header("admin", pw, "GET", "/get_status", nonce) + "\r\n";
  };
  EXPECT_FALSE(is_challenge(request("/get_status", header("s3cret"))));
  set_login("admin", "changed");
  EXPECT_TRUE(is_challenge(request("/get_status", header("s3cret"))));
  EXPECT_FALSE(is_challenge(request("/get_status", header("changed"))));
}

TEST_F(login, no_auth_switch_accepts_everything) {
  box_cfg().http_no_auth = 1;
  EXPECT_FALSE(is_challenge(request("/get_status")));
  EXPECT_FALSE(is_challenge(request("/get_status", "Authorization: Basic " + base64("x:y") + "\r\n")));
  EXPECT_EQ(dispatched, 2);
}

TEST_F(login, an_upload_is_challenged_before_its_body_is_read) {
  std::string head =
      "POST /upload?id=5 HTTP/1.1\r\nHost: b\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
      "Content-Length: 100000\r\n\r\n--zz\r\n";
  http.on_data(id, chunk_of(head));
  std::string reply = service.take(id);
  EXPECT_TRUE(is_challenge(reply)) << reply;
  EXPECT_TRUE(service.lingering[id]);
  http.on_data(id, chunk_of(std::string(5000, 'u')));
  EXPECT_EQ(service.take(id), "");

  http.on_accept(id + 2, 80, &service);
  std::string with_login = head;
  with_login.replace(with_login.find("?id=5"), 5, "?id=5&user=admin&pass=s3cret");
  http.on_data(id + 2, chunk_of(with_login));
  EXPECT_FALSE(is_challenge(service.take(id + 2)));
}

TEST(base64, decoding_rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"YWRtaW46czNjcmV0", "admin:s3cret"}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"},
      {"YWJjZA", "abc"},  // a trailing partial group is ignored
      {"YW", ""},         {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_decode(in), out) << in;
  std::string user, password;
  EXPECT_FALSE(basic_auth_decode("Basic " + std::string(16384, 'Q'), user, password));
}

TEST(digest_fields, values_are_unquoted_and_cut_at_commas) {
  digest_fields f = digest_auth_fields(
      "Digest username=\"ad min\", uri=\"/a?b=1,2\", nc=00000001, cnonce=\"xy\", qop=auth, response=\"abc\"");
  EXPECT_EQ(f.username, "admin");
  EXPECT_EQ(f.uri, "/a?b=1");
  EXPECT_EQ(f.nc, "00000001");
  EXPECT_EQ(f.cnonce, "xy");
  EXPECT_EQ(f.qop, "auth");
  EXPECT_EQ(f.response, "abc");
  EXPECT_EQ(digest_field("Digest realm=\"quib\"", "nonce"), "");
}

}  // namespace
