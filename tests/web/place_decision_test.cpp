// How a web connection's place is asked for and what it hears when there is
// none: a login in the head is decided with the head, one an ONVIF client may
// carry in its small SOAP body once the body is in, a right login that finds
// no place is told to come back rather than challenged, and an ONVIF client
// hears SOAP or 503.
#include "servers/net/body_budget.h"
#include "servers/web/http_service.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

namespace {

const std::string basic = "Authorization: Basic YWRtaW46cHc=\r\n";  // admin:pw

class place_decision : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    config_lock guard(config_mutex());
    box_cfg().html_username = "admin";
    box_cfg().html_password = "pw";
    box_cfg().onvif_password_enable = 1;
  }
  http_service http;
  recording_service service;
};

}  // namespace

TEST_F(place_decision, a_newcomer_without_a_place_hears_503_unless_it_must_learn_to_log_in) {
  struct refusal_case {
    const char* what;
    std::string request;
    const char* status;
    bool challenged;
  };
  const refusal_case cases[] = {
      {"a right Basic login", "GET /get_sys HTTP/1.1\r\nHost: b\r\n" + basic + "\r\n", "HTTP/1.1 503 ", false},
      {"a right login in the query", "GET /get_sys?user=admin&pass=pw HTTP/1.1\r\nHost: b\r\n\r\n", "HTTP/1.1 503 ",
       false},
      {"no login where one is needed", "GET /get_sys HTTP/1.1\r\nHost: b\r\n\r\n", "HTTP/1.1 401 ", true},
  };
  service.places_left = false;
  conn_id id = 100;
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    http.on_accept(id, 8086, &service);
    http.on_data(id, chunk_of(c.request));
    std::string answer = service.take(id);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_EQ(answer.find("WWW-Authenticate") != std::string::npos, c.challenged) << answer;
    if (!c.challenged) {
      EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer;
    }
    EXPECT_TRUE(service.lingering[id]);
    id += 2;
  }
}

TEST_F(place_decision, a_small_onvif_post_is_decided_once_its_body_is_in) {
  const std::string body =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Body><tds:GetDeviceInformation/></s:Body>"
      "</s:Envelope>";
  const std::string head = "POST /onvif/device_service HTTP/1.1\r\nHost: b\r\nContent-Type: application/soap+xml\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n";
  const conn_id id = 100;
  http.on_accept(id, 8086, &service);
  http.on_data(id, chunk_of(head + "\r\n" + body.substr(0, 40)));
  EXPECT_TRUE(service.decisions.empty());
  // Its place waits among the unfinished heads: the request's clock runs.
  EXPECT_EQ(int(service.waits[id]), int(conn_phase::body));
  http.on_data(id, chunk_of(body.substr(40)));
  ASSERT_EQ(service.decisions.size(), 1u);
  EXPECT_FALSE(service.decisions[0].second);

  // A login in the head is decided with the head, body or not.
  http.on_accept(id + 2, 8086, &service);
  http.on_data(id + 2, chunk_of(head + basic + "\r\n" + body.substr(0, 40)));
  ASSERT_EQ(service.decisions.size(), 2u);
  EXPECT_EQ(service.decisions[1], std::make_pair(conn_id(id + 2), true));
}

// An ONVIF request whose place waited for its small body and finds none:
// one that needs the login and brought no right token hears the SOAP fault it
// would hear with room, one that needs none hears 503; neither hears a
// challenge, and the body is given back with the answer, not when the
// lingering connection ends.
TEST_F(place_decision, an_onvif_request_refused_for_room_speaks_soap_and_gives_its_body_back) {
  {
    // The ONVIF login switch off: changes need the login, read operations not.
    config_lock guard(config_mutex());
    box_cfg().onvif_password_enable = 0;
  }
  const std::string envelope_head =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-secext-1.0.xsd\">";
  const std::string wrong_token =
      "<s:Header><wsse:Security><wsse:UsernameToken><wsse:Username>admin</wsse:Username>"
      "<wsse:Password>nope</wsse:Password></wsse:UsernameToken></wsse:Security></s:Header>";
  const std::string set_hostname = "<s:Body><tds:SetHostname><tds:Name>cam</tds:Name></tds:SetHostname></s:Body>";
  const std::string get_information = "<s:Body><tds:GetDeviceInformation/></s:Body>";
  struct room_case {
    const char* what;
    std::string body;
    const char* status;
    bool soap_fault;
  };
  const room_case cases[] = {
      {"a change without a token", envelope_head + set_hostname + "</s:Envelope>", "HTTP/1.1 400 ", true},
      {"a change with a wrong token", envelope_head + wrong_token + set_hostname + "</s:Envelope>", "HTTP/1.1 400 ",
       true},
      {"a read operation without a token", envelope_head + get_information + "</s:Envelope>", "HTTP/1.1 503 ", false},
  };
  service.places_left = false;
  conn_id id = 300;
  for (const room_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string head = "POST /onvif/device_service HTTP/1.1\r\nHost: b\r\n"
                             "Content-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                             std::to_string(c.body.size()) + "\r\n\r\n";
    http.on_accept(id, 8086, &service);
    http.on_data(id, chunk_of(head + c.body.substr(0, 40)));
    EXPECT_GT(unproven_body_held(), 0u);
    http.on_data(id, chunk_of(c.body.substr(40)));
    std::string answer = service.take(id);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_EQ(answer.find("WWW-Authenticate"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("ter:NotAuthorized") != std::string::npos, c.soap_fault) << answer;
    EXPECT_NE(answer.find(c.soap_fault ? "\r\nConnection: close\r\n" : "\r\nRetry-After: "), std::string::npos)
        << answer;
    EXPECT_TRUE(service.lingering[id]);
    // The connection lingers while its answer goes out; its body is given back.
    EXPECT_EQ(unproven_body_held(), 0u);
    id += 2;
  }
}
