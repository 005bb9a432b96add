// A Digest answer is good once, in one table of used nonces that the web
// and RTSP logins share: a count is taken once, on any connection and in any
// order within the window; an answer without a count only on the connection
// that first brought it. A right answer refused only for its use is told
// stale, so its client asks again with a new nonce.
#include "servers/net/event_origin.h"
#include "servers/rtsp/rtsp_login.h"
#include "servers/web/http_auth.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class digest_once : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    set_login("owner", "s3cret");
  }
};

const std::string rtsp_uri = "rtsp://192.0.2.1/0";
const std::string client_address = "192.0.2.9";

// An RTSP Digest answer for nonce; count 0: the RFC 2069 form, without qop.
std::string rtsp_answer(const std::string& nonce, uint32_t count, const std::string& method = "DESCRIBE",
                        const std::string& password = "s3cret") {
  std::string ha1 = md5_hex_text("owner:quib:" + password);
  std::string ha2 = md5_hex_text(method + ":" + rtsp_uri);
  std::string head = "Digest username=\"owner\", realm=\"quib\", nonce=\"" + nonce + "\", uri=\"" + rtsp_uri + "\"";
  if (count == 0) return head + ", response=\"" + md5_hex_text(ha1 + ":" + nonce + ":" + ha2) + "\"";
  char nc[16];
  std::snprintf(nc, sizeof nc, "%08x", unsigned(count));
  return head + ", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" +
         md5_hex_text(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2) + "\"";
}

// The RTSP login's verdict on the answer as the event of connection id.
rtsp_login::verdict on_connection(conn_id id, const std::string& answer, const std::string& method = "DESCRIBE") {
  delivering_scope origin(id, &client_address);
  return web_rtsp_login().check(method, rtsp_uri, answer);
}

}  // namespace

TEST_F(digest_once, a_count_is_taken_once_in_any_order_and_an_answer_without_one_on_its_connection) {
  using v = rtsp_login::verdict;
  const std::string counted = digest_new_nonce(), uncounted = digest_new_nonce();
  struct row {
    const char* what;
    conn_id connection;
    std::string answer;
    v expected;
    std::string method = "DESCRIBE";
  };
  const row rows[] = {
      {"a right answer", 100, rtsp_answer(counted, 1), v::accepted},
      {"played back on another connection", 102, rtsp_answer(counted, 1), v::stale},
      {"played back on its own connection", 100, rtsp_answer(counted, 1), v::stale},
      {"a later count, on another connection", 102, rtsp_answer(counted, 3), v::accepted},
      {"the count between, on a third connection", 104, rtsp_answer(counted, 2), v::accepted},
      {"a count taken before", 100, rtsp_answer(counted, 3), v::stale},
      {"a count taken before, on its own connection", 104, rtsp_answer(counted, 3), v::stale},
      {"far ahead", 106, rtsp_answer(counted, 4 + digest_count_window), v::accepted},
      {"below the window, never taken", 100, rtsp_answer(counted, 4), v::stale},
      {"the lowest count in the window", 100, rtsp_answer(counted, 5), v::accepted},
      {"a wrong password on a fresh count", 100, rtsp_answer(counted, 6, "DESCRIBE", "wrong"), v::refused},
      {"without qop", 108, rtsp_answer(uncounted, 0), v::accepted},
      {"without qop again on its connection, for the next request", 108, rtsp_answer(uncounted, 0, "SETUP"),
       v::accepted, "SETUP"},
      {"without qop on another connection", 110, rtsp_answer(uncounted, 0), v::stale},
      {"without qop, on no connection known", 0, rtsp_answer(digest_new_nonce(), 0), v::accepted},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(on_connection(r.connection, r.answer, r.method), r.expected);
  }
}

TEST_F(digest_once, the_web_and_rtsp_logins_share_one_table_of_used_nonces) {
  // A count the web took is not taken again by RTSP, and the other way
  // round.
  const std::string nonce = digest_new_nonce();
  digest_fields web;
  web.username = "owner";
  web.uri = "/get_sys";
  web.nc = "00000001";
  web.cnonce = "c0ffee";
  web.qop = "auth";
  web.nonce = nonce;
  web.response = md5_hex_text(md5_hex_text("owner:quib:s3cret") + ":" + nonce + ":00000001:c0ffee:auth:" +
                              md5_hex_text("GET:/get_sys"));
  {
    delivering_scope origin(200, &client_address);
    EXPECT_EQ(digest_check("GET", "/get_sys", web), digest_result::accepted);
  }
  EXPECT_EQ(on_connection(202, rtsp_answer(nonce, 1)), rtsp_login::verdict::stale);
  EXPECT_EQ(on_connection(202, rtsp_answer(nonce, 2)), rtsp_login::verdict::accepted);
  web.nc = "00000002";
  web.response = md5_hex_text(md5_hex_text("owner:quib:s3cret") + ":" + nonce + ":00000002:c0ffee:auth:" +
                              md5_hex_text("GET:/get_sys"));
  delivering_scope origin(200, &client_address);
  EXPECT_EQ(digest_check("GET", "/get_sys", web), digest_result::stale);
}
