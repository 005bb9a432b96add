// What one connection answers to each kind of request: the status line, and a
// reply that is whole (its head ends with the blank line, its body has the
// length the head announces), whatever the request held.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/rtsp_sessions.h"
#include "servers/rtsp/rtsp_user.h"
#include "servers/rtsp/sdp_store.h"
#include "tests/rtsp/rtsp_fakes.h"

namespace {

constexpr conn_id id = 120;

const std::string url = "rtsp://10.0.0.5:554/live/0";
// Most cases send this first, because SETUP and PLAY are tested on a connection that has already
// been given a description.
const std::string describe = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";

// transport_line brings its own line end, or is empty for a request without that header. The line
// end added here is the blank line that closes the head.
std::string setup(const std::string& transport_line, const std::string& target = url + "/track1") {
  return "SETUP " + target + " RTSP/1.0\r\nCSeq: 3\r\n" + transport_line + "\r\n";
}
std::string setup_udp(const std::string& ports) {
  return setup("Transport: RTP/AVP;unicast;client_port=" + ports + "\r\n");
}

// Empty when the reply is whole, else what is wrong with it.
std::string wholeness(const std::string& reply) {
  // The first blank line ends the head; whatever follows counts as body, so stray bytes after a
  // reply show up as a length mismatch.
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return "no blank line after the head";
  std::string head = reply.substr(0, end + 4);
  size_t body = reply.size() - head.size();
  // Searching with the line end in front finds the header only at the start of a line. The 18
  // skipped below is the length of this search text.
  size_t at = head.find("\r\nContent-Length: ");
  // A reply that announces no length must have no body, hence 0.
  size_t announced = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
  if (body != announced) {
    return "body of " + std::to_string(body) + " bytes, " + std::to_string(announced) + " announced";
  }
  return "";
}

// The replies to the requests in before are not checked; they only bring the connection into the
// state the case needs.
struct reply_case {
  const char* name;
  std::vector<std::string> before;  // earlier requests on the same connection
  std::string request;
  std::string status;    // the reply's status line
  std::string contains;  // also in the reply, when not empty
};

class request_replies : public ::testing::Test, protected rtsp_test_parts {
 protected:
  void SetUp() override {
    // The store is reached through free functions and outlives a fixture, so it is emptied before
    // the one H.264 description is put in. Without a description DESCRIBE would have nothing to
    // give.
    clear_sdp_store();
    rtsp_store_sdp(0, true, false, "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, follow_on::same);
    context.service = &service;
  }

  // Runs each case on a new rtsp_user, so no state passes from one case to the next. 20080 is the
  // server's RTP port, which the replies name as server_port=20080-20081.
  void check(const std::vector<reply_case>& cases) {
    for (const reply_case& c : cases) {
      rtsp_user user(context, id, 20080);
      for (const std::string& r : c.before) user.on_data(chunk_of(r));
      // Throws away the replies to the earlier requests; otherwise the status line compared below
      // would be that of the first of them.
      service.take(id);
      user.on_data(chunk_of(c.request));
      std::string reply = service.take(id);
      EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << c.name;
      EXPECT_EQ(wholeness(reply), "") << c.name << ": " << reply.substr(0, 200);
      if (!c.contains.empty()) {
        EXPECT_NE(reply.find(c.contains), std::string::npos) << c.name << ": " << reply;
      }
      // All cases share one connection id, so its session entry has to go before the next case
      // uses the id again.
      sessions.remove_conn(id);
    }
  }

  fake_service service;
};

// Both ports of the pair must lie in 1 to 65535, so 65535-65536 fails on its second port while
// 65534-65535 passes. 4294972296 is 2^32 + 5000: cut to 32 bits it would pass for port 5000, so
// the number has to be judged before it is narrowed.
TEST_F(request_replies, client_ports_must_name_a_real_port_pair) {
  const std::string refused = "RTSP/1.0 461 Unsupported Transport";
  const std::string ok = "RTSP/1.0 200 OK";
  check({
      {"port 0", {describe}, setup_udp("0-0"), refused, ""},
      {"RTCP on port 0", {describe}, setup_udp("0-1"), refused, ""},
      {"past the last port", {describe}, setup_udp("65536-65537"), refused, ""},
      {"RTCP past the last port", {describe}, setup_udp("65535-65536"), refused, ""},
      {"number too long for any port", {describe}, setup_udp("4294972296-4294972297"), refused, ""},
      {"no number", {describe}, setup_udp("x-y"), refused, ""},
      {"the last two ports", {describe}, setup_udp("65534-65535"), ok,
       "client_port=65534-65535;server_port=20080-20081"},
      {"the first two ports", {describe}, setup_udp("1-2"), ok, "client_port=1-2;"},
      {"a lone port has RTCP on the next", {describe}, setup_udp("5000"), ok, "client_port=5000-5001;"},
  });
}

// A channel is one byte in the frame header, so 255 is the last, and 255-256 is refused for its
// RTCP half. Malformed channels get 400, while a missing or unusable transport gets 461. PLAY
// needs a SETUP that succeeded: after a refused one it still gets 455.
TEST_F(request_replies, every_request_gets_its_answer) {
  const std::string play = "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\n\r\n";
  const std::string setup_tcp = setup("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  check({
      {"SETUP without a Transport header", {describe}, setup(""), "RTSP/1.0 461 Unsupported Transport", ""},
      {"SETUP of no transport this server sends", {describe}, setup("Transport: RTP/AVP\r\n"),
       "RTSP/1.0 461 Unsupported Transport", ""},
      {"interleaved channels past 255", {describe}, setup("Transport: RTP/AVP/TCP;interleaved=300-301\r\n"),
       "RTSP/1.0 400 Bad Request", ""},
      {"interleaved RTCP channel past 255", {describe}, setup("Transport: RTP/AVP/TCP;interleaved=255-256\r\n"),
       "RTSP/1.0 400 Bad Request", ""},
      {"interleaved without a number", {describe}, setup("Transport: RTP/AVP/TCP;interleaved=a-b\r\n"),
       "RTSP/1.0 400 Bad Request", ""},
      {"the last two channels", {describe}, setup("Transport: RTP/AVP/TCP;interleaved=254-255\r\n"),
       "RTSP/1.0 200 OK", "interleaved=254-255\r\n"},
      {"a lone channel carries RTP alone", {describe}, setup("Transport: RTP/AVP/TCP;interleaved=255\r\n"),
       "RTSP/1.0 200 OK", "interleaved=255\r\n"},
      {"DESCRIBE without a URL", {}, "DESCRIBE\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 400 Bad Request", ""},
      {"PLAY before DESCRIBE", {}, play, "RTSP/1.0 455 Method Not Valid in This State", ""},
      {"PLAY before SETUP", {describe}, play, "RTSP/1.0 455 Method Not Valid in This State", ""},
      {"PLAY after a refused SETUP", {describe, setup_udp("0-0")}, play,
       "RTSP/1.0 455 Method Not Valid in This State", ""},
      {"PLAY after SETUP", {describe, setup_tcp}, play, "RTSP/1.0 200 OK", ""},
  });
}

// A SETUP without a Session header gets a new session: a decimal number
// below 2^31 that another connection's session does not share. What each
// connection keeps for it is small, so hundreds of clients cost little.
TEST_F(request_replies, each_new_session_gets_its_own_31_bit_number) {
  const std::string setup_tcp = setup("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  std::vector<std::string> ids;
  // Two connections ask in turn, each without a Session header, so both numbers are the server's
  // own choice.
  for (conn_id conn : {conn_id(121), conn_id(122)}) {
    rtsp_user user(context, conn, 20080);
    user.on_data(chunk_of(describe));
    service.take(conn);
    user.on_data(chunk_of(setup_tcp));
    std::string reply = service.take(conn);
    size_t at = reply.find("\r\nSession: ");
    ASSERT_NE(at, std::string::npos) << reply;
    // The number starts 11 characters on, past the line end and "Session: ", and stops at the
    // semicolon before a parameter or at the end of the line.
    std::string id = reply.substr(at + 11, reply.find_first_of(";\r", at + 11) - at - 11);
    ASSERT_FALSE(id.empty());
    // Digits only is checked apart from the range, since stoull would accept a number with other
    // text behind it.
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    // 0x7fffffff is 2147483647, the largest value a signed 32-bit integer holds.
    EXPECT_LE(std::stoull(id), 0x7fffffffull) << id;
    ids.push_back(id);
    sessions.remove_conn(conn);
  }
  EXPECT_NE(ids[0], ids[1]);
  // sizeof counts the object itself, not memory it points to, so this guards against large buffers
  // placed directly in rtsp_user.
  EXPECT_LE(sizeof(rtsp_user), 1024u) << "per-connection state";
}

// Values of 3000 characters show that replies are not cut to some fixed size. check also compares
// the announced length with the body, so a cut in either part fails. A Session the client names is
// echoed, with ;timeout=60 added in the reply to SETUP but not in the one to PLAY.
TEST_F(request_replies, long_values_come_back_whole) {
  const std::string cseq(3000, '7');
  const std::string session(3000, '5');
  // The long part is a query, and DESCRIBE must still find the stream behind the path and repeat
  // the URL whole in Content-Base.
  const std::string long_url = url + "?" + std::string(3000, 'q');
  const std::string setup_tcp = setup("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  check({
      {"CSeq", {}, "OPTIONS * RTSP/1.0\r\nCSeq: " + cseq + "\r\n\r\n", "RTSP/1.0 200 OK",
       "CSeq: " + cseq + "\r\n"},
      {"CSeq of a refusal", {describe}, "SETUP " + url + " RTSP/1.0\r\nCSeq: " + cseq + "\r\n\r\n",
       "RTSP/1.0 461 Unsupported Transport", "CSeq: " + cseq + "\r\n"},
      {"Session of SETUP", {describe},
       setup("Transport: RTP/AVP;unicast;client_port=5000-5001\r\nSession: " + session + "\r\n"), "RTSP/1.0 200 OK",
       "Session: " + session + ";timeout=60\r\n"},
      {"Session of PLAY", {describe, setup_tcp}, "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session +
       "\r\n\r\n", "RTSP/1.0 200 OK", "Session: " + session + "\r\n"},
      {"URL of DESCRIBE", {}, "DESCRIBE " + long_url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 200 OK",
       "Content-Base: " + long_url + "\r\n"},
  });
}

}  // namespace
