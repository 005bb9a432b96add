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
const std::string describe = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";

std::string setup(const std::string& transport_line, const std::string& target = url + "/track1") {
  return "SETUP " + target + " RTSP/1.0\r\nCSeq: 3\r\n" + transport_line + "\r\n";
}
std::string setup_udp(const std::string& ports) {
  return setup("Transport: RTP/AVP;unicast;client_port=" + ports + "\r\n");
}

// Empty when the reply is whole, else what is wrong with it.
std::string wholeness(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return "no blank line after the head";
  std::string head = reply.substr(0, end + 4);
  size_t body = reply.size() - head.size();
  size_t at = head.find("\r\nContent-Length: ");
  size_t announced = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
  if (body != announced) {
    return "body of " + std::to_string(body) + " bytes, " + std::to_string(announced) + " announced";
  }
  return "";
}

struct reply_case {
  const char* name;
  std::vector<std::string> before;  // earlier requests on the same connection
  std::string request;
  std::string status;    // the reply's status line
  std::string contains;  // also in the reply, when not empty
};

class request_replies : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_sdp_store();
    rtsp_store_sdp(0, true, false, "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0);
    context.service = &service;
    context.config = &config;
    context.login = &login;
    context.sessions = &sessions;
    context.multicast = &multicast;
  }

  void check(const std::vector<reply_case>& cases) {
    for (const reply_case& c : cases) {
      rtsp_user user(context, id, 20080);
      for (const std::string& r : c.before) user.on_data(chunk_of(r));
      service.take(id);
      user.on_data(chunk_of(c.request));
      std::string reply = service.take(id);
      EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << c.name;
      EXPECT_EQ(wholeness(reply), "") << c.name << ": " << reply.substr(0, 200);
      if (!c.contains.empty()) {
        EXPECT_NE(reply.find(c.contains), std::string::npos) << c.name << ": " << reply;
      }
      sessions.remove_conn(id);
    }
  }

  fake_service service;
  fake_config config;
  fake_login login;
  rtsp_session_table sessions;
  rtsp_multicast_table multicast;
  rtsp_context context;
};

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

}  // namespace
