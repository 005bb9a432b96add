// Which paths need the login, and Basic, Digest and parameter credentials.
#include "platform/clock.h"
#include "servers/web/http_auth.h"
#include "servers/web/http_service.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

namespace {

// Encodes three bytes at a time into four symbols and pads what is left over. For "a" the tail
// branch sets n to 0x610000, whose top two six-bit groups are 24 and 16, so the result is "YQ==".
// The tests use it to build Basic credentials.
std::string base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding 2 to i, and not taking 2 from size(), keeps the unsigned arithmetic from wrapping for
  // inputs of zero or one byte.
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

// Cuts the quoted nonce out of a challenge reply. The search text is 7 characters long, hence the
// offset of 7 to the value's first character. A reply without a nonce gives an empty string, so
// callers that depend on one check the reply or use the nonce in a request that must succeed.
std::string nonce_of(const std::string& challenge) {
  size_t at = challenge.find("nonce=\"");
  return at == std::string::npos ? "" : challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
}

// What a client sends for a Digest login (RFC 7616, qop auth).
struct digest_login {
  std::string user = "admin";
  std::string password = "s3cret";
  std::string method = "GET";
  std::string uri = "/get_status";
  std::string nonce;
  // Sent as the request count. A test that uses a nonce again must raise it, since a count already
  // taken on that nonce is refused.
  int nc = 1;
  // Changes only the letter case of the hex digits in the response, not the value they spell.
  bool upper = false;
  std::string sent_user;  // the username field when it differs from the hashed one
  std::string qop = "auth";  // named and hashed; the rest is hashed as for auth whatever it names

  // Builds the complete header line, CRLF included, from the current field values, so a test can
  // change one field and call it again. The hash always uses user, while the username field shows
  // sent_user when that is set, which lets a test make the two disagree.
  std::string header() const {
    char count[16];
    // The count is eight hex digits, so 10 becomes "0000000a". The same text is hashed and sent,
    // because the server must hash exactly what it reads in the nc field.
    std::snprintf(count, sizeof count, "%08x", nc);
    std::string ha1 = md5_hex_text(user + ":quib:" + password);
    std::string ha2 = md5_hex_text(method + ":" + uri);
    std::string response = md5_hex_text(ha1 + ":" + nonce + ":" + count + ":0a4f113b:" + qop + ":" + ha2);
    // Runs after the hashing, so the digest itself is still the right one and only its spelling
    // changes.
    if (upper)
      for (auto& c : response) c = char(std::toupper(static_cast<unsigned char>(c)));
    return "Authorization: Digest username=\"" + (sent_user.empty() ? user : sent_user) +
           "\", realm=\"quib\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", qop=" + qop + ", nc=" + count +
           ", cnonce=\"0a4f113b\", response=\"" + response + "\"\r\n";
  }
};

// Runs requests through a real http_service without sockets: on_data feeds the bytes in and the
// recording service collects the reply. One connection and one counting route are set up for each
// test, so a test can tell a refused request from one that reached its handler.
class login : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    set_login("admin", "s3cret");
    {
      config_lock guard(config_mutex());
      // The decision table relies on these three paths being configured stream addresses; its rows
      // use them under both settings of the stream password switch.
      group_cfg().streams[2].http_ts_uri = "/live/2.ts";
      group_cfg().streams[2].http_hls_uri = "/live/2.m3u8";
      group_cfg().streams[2].http_flv_uri = "/live/2.flv";
    }
    // The handler stands behind the login check, so the counter moves only when a request was let
    // through. It also keeps the user name it was given, for tests that check which user was
    // recognised.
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

  // Sends one whole request in a single on_data call and returns the reply it produced. Each line
  // in extra_headers must bring its own CRLF, because only the blank line that ends the head is
  // added here. All calls share connection id, so the connection must stay open between them.
  std::string request(const std::string& target, const std::string& extra_headers = "",
                      const std::string& method = "GET") {
    http.on_data(id, chunk_of(method + " " + target + " HTTP/1.1\r\nHost: box\r\n" + extra_headers + "\r\n"));
    return service.take(id);
  }
  // rfind with position 0 matches only at the very start, so the status line has to open the reply
  // and cannot be found further in.
  static bool is_challenge(const std::string& reply) { return reply.rfind("HTTP/1.1 401 UNAUTHORIZED\r\n", 0) == 0; }

  const conn_id id = 200;
  // Declared before http and so destroyed after it, which matters because SetUp hands http the
  // address of this object.
  recording_service service;
  http_service http;
  // Counts over the whole test. Table tests therefore compare it with its value before each row.
  int dispatched = 0;
  std::string last_user;
};

// Calls auth_required directly with a path and a raw request head, so no connection or credentials
// are involved. The switches act on separate paths: "/live/2.ts" is open with ts_password 0 and
// needs the login with 1, "/live/2.flv" stays open with either, and "/onvif/Media" needs it with
// onvif_password 1.
TEST_F(login, decision_table) {
  struct row {
    const char* path;
    const char* head;
    int ts_password, onvif_password;
    bool required;
  };
  const char* plain = "GET / HTTP/1.1\r\nHost: b\r\n\r\n";
  // Differs from plain in its User-Agent, and for "/" that alone turns the expected answer from
  // required to open.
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
      // HLS segments follow their playlist, under any prefix.
      {"/0_1.ts", plain, 0, 0, false},
      {"/0_1.ts", plain, 1, 0, true},
      {"/live/8_123.ts", plain, 1, 0, true},
      {"/a/b/c/2_7.ts", plain, 1, 0, true},
      {"/9_1.ts", plain, 1, 0, false},  // names no stream: the segment route refuses it
  };
  for (const auto& r : rows) {
    // Both switches are written for every row, so no row inherits a setting from the one before
    // and rows can be added or moved freely.
    box_cfg().httpts_password_enable = uint32_t(r.ts_password);
    box_cfg().onvif_password_enable = uint32_t(r.onvif_password);
    EXPECT_EQ(auth_required(r.path, r.head), r.required) << r.path << " ts=" << r.ts_password;
  }
}

TEST_F(login, missing_credentials_get_the_challenge_and_the_connection_goes_on) {
  std::string reply = request("/get_status");
  ASSERT_TRUE(is_challenge(reply)) << reply;
  EXPECT_NE(reply.find("WWW-Authenticate: Digest realm=\"quib\", qop=\"auth\", nonce=\""), std::string::npos);
  EXPECT_NE(reply.find("\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"), std::string::npos);
  EXPECT_EQ(dispatched, 0);
  // The connection must not be winding down, since the second request below goes out on the same
  // one.
  EXPECT_FALSE(service.lingering[id]);
  // Two challenges carry two different nonces.
  EXPECT_NE(nonce_of(reply), nonce_of(request("/get_status")));
}

// Each row needs one acceptable credential, not all of them: wrong parameters next to a right
// Basic header are accepted. The Basic rows also cover text with no colon at all and an empty user
// name, both refused.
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
      // The header's name and the scheme in any letter case (RFC 9110, RFC 7235).
      {"/get_status", "authorization: Basic " + base64("admin:s3cret") + "\r\n", true},
      {"/get_status", "AUTHORIZATION: basic " + base64("admin:s3cret") + "\r\n", true},
      {"/get_status", "aUtHoRiZaTiOn: BASIC " + base64("admin:s3cret") + "\r\n", true},
      {"/get_status", "authorization: basic " + base64("admin:wrong") + "\r\n", false},
      // The scheme is the value's first word, not a word anywhere in it.
      {"/get_status", "Authorization: Bearer Basic " + base64("admin:s3cret") + "\r\n", false},
  };
  // Refused and accepted rows follow each other on one connection, so this also shows that neither
  // outcome carries over to the next request.
  for (const auto& r : rows) {
    int before = dispatched;
    std::string reply = request(r.target, r.headers);
    EXPECT_EQ(dispatched - before, r.accepted ? 1 : 0) << r.target << " " << r.headers;
    EXPECT_EQ(is_challenge(reply), !r.accepted);
  }
}

// "admin:a:b:c" has to be split at its first colon, giving the user "admin" and the password
// "a:b:c". Splitting at the last one would give the user "admin:a:b", which the check of last_user
// would also show.
TEST_F(login, basic_password_may_hold_colons_and_changes_apply_at_once) {
  set_login("admin", "a:b:c");
  EXPECT_FALSE(is_challenge(request("/get_status", "Authorization: Basic " + base64("admin:a:b:c") + "\r\n")));
  EXPECT_EQ(last_user, "admin");
  set_login("admin", "new");
  // The very header accepted above is refused on the same connection, so an earlier success must
  // not be remembered in place of checking the current password.
  EXPECT_TRUE(is_challenge(request("/get_status", "Authorization: Basic " + base64("admin:a:b:c") + "\r\n")));
}

TEST_F(login, digest_with_an_issued_nonce) {
  std::string nonce = nonce_of(request("/get_status"));
  // The rows below replace the first character and keep the rest, so they depend on the nonce
  // having its full length. The test stops here if it does not.
  ASSERT_EQ(nonce.size(), 64u);
  // Fills in a right answer first and applies the change last, so each row states only how it
  // departs from a valid header. The uri includes the query because it must match the target sent
  // in the loop below.
  auto with = [&](auto change) {
    digest_login d;
    d.uri = "/get_status?a=1";
    d.nonce = nonce;
    change(d);
    return d.header();
  };
  // "Authorization: Digest" is 21 characters long, so substr(21) drops exactly that prefix and
  // leaves the fields as they were. Changing the start of header() means changing this number in
  // both lambdas.
  auto lower_case = [](std::string header) { return "authorization: digest" + header.substr(21); };
  auto upper_case = [](std::string header) { return "AUTHORIZATION: DIGEST" + header.substr(21); };
  // Each row is sent in turn on the one nonce; a refused row does not use up
  // its count. A right answer refused only for its count is told stale.
  struct row {
    const char* what;
    std::string header;
    bool accepted;
    bool stale = false;
    std::string method = "GET";
  };
  // The order of the rows matters, as all of them share one nonce. Count 1 is taken first, the
  // refused rows then use 2, and "next count" proves that 2 is still free. After 5, 4, 6 and 8 are
  // taken, the jump to 8 + digest_count_window leaves 3 too far behind to be accepted although it
  // was never used. A new accepted row needs a count that no other row takes.
  const row rows[] = {
      {"right", with([](digest_login&) {}), true},
      {"the same header again", with([](digest_login&) {}), false, true},
      {"upper-case response", with([](digest_login& d) { d.nc = 2, d.upper = true; }), false},
      {"wrong password", with([](digest_login& d) { d.nc = 2, d.password = "nope"; }), false},
      {"uri of another request", with([](digest_login& d) { d.nc = 2, d.uri = "/get_sys"; }), false},
      {"another user name sent", with([](digest_login& d) { d.nc = 2, d.sent_user = "eve"; }), false},
      {"nonce never issued", with([](digest_login& d) { d.nc = 2, d.nonce = "abcd"; }), false},
      // The box's form without this run's MAC, as an earlier start's key made
      // it: never taken, but a right answer is told to retry.
      {"nonce with a changed stamp", with([&](digest_login& d) { d.nc = 2, d.nonce = "1" + nonce.substr(1); }),
       false, true},
      {"nonce with a changed stamp, wrong password",
       with([&](digest_login& d) { d.nc = 2, d.nonce = "1" + nonce.substr(1), d.password = "nope"; }), false},
      {"nonce of the box's length, not its digits",
       with([&](digest_login& d) { d.nc = 2, d.nonce = "X" + nonce.substr(1); }), false},
      {"count zero", with([](digest_login& d) { d.nc = 0; }), false},
      // The challenge offers qop auth alone.
      {"auth-int, hashed as for auth", with([](digest_login& d) { d.nc = 2, d.qop = "auth-int"; }), false},
      {"a qop of no name", with([](digest_login& d) { d.nc = 2, d.qop = "bogus"; }), false},
      {"next count", with([](digest_login& d) { d.nc = 2; }), true},
      {"a count skipped", with([](digest_login& d) { d.nc = 5; }), true},
      // Parallel requests on one nonce arrive out of order.
      {"a lower count not taken yet", with([](digest_login& d) { d.nc = 4; }), true},
      {"a lower count taken", with([](digest_login& d) { d.nc = 4; }), false, true},
      {"the highest count again", with([](digest_login& d) { d.nc = 5; }), false, true},
      {"HEAD hashes its own method", with([](digest_login& d) { d.nc = 6, d.method = "HEAD"; }), true, false,
       "HEAD"},
      {"HEAD with an answer hashed for GET", with([](digest_login& d) { d.nc = 7; }), false, false, "HEAD"},
      {"POST hashes its own method", with([](digest_login& d) { d.nc = 8, d.method = "POST"; }), true, false,
       "POST"},
      {"far ahead", with([](digest_login& d) { d.nc = 8 + digest_count_window; }), true},
      {"below the window, never taken", with([](digest_login& d) { d.nc = 3; }), false, true},
      // The header's name and the scheme in any letter case.
      {"right, in lower case", lower_case(with([](digest_login& d) { d.nc = 9 + digest_count_window; })), true},
      {"right, in upper case", upper_case(with([](digest_login& d) { d.nc = 10 + digest_count_window; })), true},
  };
  for (const auto& r : rows) {
    int before = dispatched;
    std::string reply = request("/get_status?a=1", r.header, r.method);
    EXPECT_EQ(dispatched - before, r.accepted ? 1 : 0) << r.what;
    // Looks for the stale mark alone, which must be missing both from accepted replies and from
    // plain refusals.
    EXPECT_EQ(reply.find("stale=true") != std::string::npos, r.stale) << r.what;
  }
}

TEST_F(login, a_nonce_past_its_life_or_forgotten_is_stale) {
  platform::manual_clock clock;
  // Installed before the nonce is requested, so its issue and the later age check read the same
  // clock.
  platform::set_clock(&clock);
  digest_login d;
  d.nonce = nonce_of(request("/get_status"));
  EXPECT_FALSE(is_challenge(request("/get_status", d.header())));
  // One millisecond past the allowed life, the first moment at which the nonce must count as too
  // old.
  clock.advance_ms(digest_nonce_life_ms + 1);
  // A repeated count would be reported stale as well. Raising it leaves age as the only reason for
  // the refusal.
  d.nc = 2;
  std::string reply = request("/get_status", d.header());
  EXPECT_TRUE(is_challenge(reply));
  EXPECT_NE(reply.find(", stale=true\r\n"), std::string::npos) << reply;
  EXPECT_NE(nonce_of(reply), d.nonce);
  d.password = "wrong";  // stale only vouches for a right answer
  d.nc = 3;
  EXPECT_EQ(request("/get_status", d.header()).find("stale=true"), std::string::npos);
  // Takes the local clock out of use before the rest of the test runs and before the object goes
  // out of scope.
  platform::set_clock(nullptr);

  // An answered nonce outlives a table's worth of unanswered challenges; the
  // answered ones are bounded too: an older one that fell out is stale, never
  // accepted again.
  digest_login old;
  old.nonce = nonce_of(request("/get_status"));
  EXPECT_FALSE(is_challenge(request("/get_status", old.header())));
  // Makes challenges directly, without requests, and nobody answers them. The nonce in old must
  // survive this.
  for (size_t i = 0; i < digest_nonce_table_size; ++i) digest_challenge();
  old.nc = 2;
  EXPECT_FALSE(is_challenge(request("/get_status", old.header())));
  // Here each nonce is answered, so each takes a place in the table, and a full table's worth
  // pushes out the older entry.
  for (size_t i = 0; i < digest_nonce_table_size; ++i) {
    digest_login other;
    other.nonce = nonce_of(request("/get_status"));
    request("/get_status", other.header());
  }
  // Count 3 was never sent, so the stale reply can only come from the nonce being forgotten, not
  // from a repeat.
  old.nc = 3;
  reply = request("/get_status", old.header());
  EXPECT_NE(reply.find("stale=true"), std::string::npos) << reply;
  digest_login fresh;
  // The stale reply carries a new nonce of its own, and a client can log in with it straight away,
  // starting again at count 1.
  fresh.nonce = nonce_of(reply);
  EXPECT_FALSE(is_challenge(request("/get_status", fresh.header())));
}

// A challenge takes no room: a nonce answered after any number of others were
// handed out is accepted, once. A nonce issued before every one a full table
// holds, answered only then, is stale: it is never accepted unremembered.
TEST_F(login, a_challenge_waits_for_its_answer_whatever_is_handed_out_meanwhile) {
  digest_login late;
  late.nonce = nonce_of(request("/get_status"));
  digest_login later;
  later.nonce = nonce_of(request("/get_status"));
  // Four times the table size, so the two waiting nonces would be lost if unanswered challenges
  // took up entries.
  for (size_t i = 0; i < 4 * digest_nonce_table_size; ++i) ASSERT_TRUE(is_challenge(request("/get_status")));
  EXPECT_FALSE(is_challenge(request("/get_status", late.header())));
  EXPECT_TRUE(is_challenge(request("/get_status", late.header())));  // played back

  // These are answered, unlike those above, and so fill the table with nonces newer than both late
  // and later.
  for (size_t i = 0; i < digest_nonce_table_size; ++i) {
    digest_login other;
    other.nonce = nonce_of(request("/get_status"));
    ASSERT_FALSE(is_challenge(request("/get_status", other.header())));
  }
  std::string reply = request("/get_status", later.header());
  EXPECT_TRUE(is_challenge(reply));
  EXPECT_NE(reply.find("stale=true"), std::string::npos) << reply;
  // late was accepted once and has since dropped out of the table. The unused count 2 shows that
  // the refusal is not for a repeat.
  late.nc = 2;
  EXPECT_NE(request("/get_status", late.header()).find("stale=true"), std::string::npos);
}

// The nonce outlives the password change; only the hash has to follow it. Count 2 is refused with
// the old password and then accepted with the new one, so the refusal did not use it up.
TEST_F(login, digest_follows_a_password_change) {
  digest_login d;
  d.nonce = nonce_of(request("/get_status"));
  EXPECT_FALSE(is_challenge(request("/get_status", d.header())));
  set_login("admin", "changed");
  d.nc = 2;
  EXPECT_TRUE(is_challenge(request("/get_status", d.header())));
  d.password = "changed";
  EXPECT_FALSE(is_challenge(request("/get_status", d.header())));
}

TEST_F(login, no_auth_switch_accepts_everything) {
  box_cfg().http_no_auth = 1;
  EXPECT_FALSE(is_challenge(request("/get_status")));
  EXPECT_FALSE(is_challenge(request("/get_status", "Authorization: Basic " + base64("x:y") + "\r\n")));
  // Both requests must have reached the route, the one without credentials and the one with a
  // wrong login alike.
  EXPECT_EQ(dispatched, 2);
}

TEST_F(login, an_upload_is_challenged_before_its_body_is_read) {
  // Announces 100000 body bytes but brings only the 6 of the first boundary line, so a reply at
  // this point cannot have waited for the body.
  std::string head =
      "POST /upload?id=5 HTTP/1.1\r\nHost: b\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
      "Content-Length: 100000\r\n\r\n--zz\r\n";
  http.on_data(id, chunk_of(head));
  std::string reply = service.take(id);
  EXPECT_TRUE(is_challenge(reply)) << reply;
  EXPECT_TRUE(service.lingering[id]);
  // More of the announced body arrives after the refusal. It must be swallowed without a second
  // reply, and not be parsed as a new request.
  http.on_data(id, chunk_of(std::string(5000, 'u')));
  EXPECT_EQ(service.take(id), "");

  // A second connection is needed because the first one is lingering after its refusal.
  http.on_accept(id + 2, 80, &service);
  std::string with_login = head;
  // Replaces the 5 characters of "?id=5" in the request line and leaves the rest of the head
  // identical, so the credentials are the only difference.
  with_login.replace(with_login.find("?id=5"), 5, "?id=5&user=admin&pass=s3cret");
  http.on_data(id + 2, chunk_of(with_login));
  EXPECT_FALSE(is_challenge(service.take(id + 2)));
}

// Whole groups of four decode, with padding shortening the last one. "YWJjZA" is one full group
// and two spare symbols, so only "abc" comes out, and "YW" alone gives nothing.
TEST(base64, decoding_rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"YWRtaW46czNjcmV0", "admin:s3cret"}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"},
      {"YWJjZA", "abc"},  // a trailing partial group is ignored
      {"YW", ""},         {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_decode(in), out) << in;
  std::string user, password;
  // Four Q's decode to the bytes 41 04 10 in hex, so the 12288 decoded bytes hold no colon to part
  // a user from a password.
  EXPECT_FALSE(basic_auth_decode("Basic " + std::string(16384, 'Q'), user, password));
}

// Quotes do not protect their content: the space in "ad min" is dropped, and the uri "/a?b=1,2"
// ends at its comma as "/a?b=1". A field that is not there reads as an empty string.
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
