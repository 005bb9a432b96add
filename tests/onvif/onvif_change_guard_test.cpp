// ONVIF operations that change the device, through the web session: only a
// SOAP POST with a proven login, never from a page of another site, whatever
// the login switches say; reading stays as the switches say.
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/reboot.h"
#include "core/text_util.h"
#include "servers/web/onvif_service.h"
#include "servers/web/http_service.h"
#include "tests/onvif/onvif_fixture.h"
#include "tests/onvif/onvif_peer.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const std::string browser_agent = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0.0.0 Safari/537.36";

class onvif_change_guard : public onvif_web_fixture {
 protected:
  void SetUp() override {
    onvif_web_fixture::SetUp();
    {
      config_lock guard(config_mutex());
      group_cfg().streams[0].osd[1].txt = "Cam A";
    }
    reset_reboot_latch_for_tests();
  }
  void TearDown() override {
    reset_reboot_latch_for_tests();
    onvif_fixture::TearDown();
  }

  // The reply to one request: the method and content type decide the form,
  // the body goes in the query for a GET.
  std::string send(const std::string& method, const std::string& path, const std::string& type,
                   const std::string& body, const std::vector<std::string>& headers) {
    std::string target = method == "GET" ? path + "?xml=" + percent_encoded(body) : path;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 10.77.0.1\r\n";
    if (!type.empty()) request += "Content-Type: " + type + "\r\n";
    for (const std::string& h : headers) request += h + "\r\n";
    if (method == "GET")
      request += "\r\n";
    else
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return exchange(request, "10.77.0.1");
  }
  static int status_of(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
  }
};

// What one change asks for, and whether it happened.
struct change {
  const char* name;
  const char* path;
  const char* body;
  // Given the commands journaled while it ran.
  std::function<bool(const std::vector<std::string>& commands)> happened;
};

TEST_F(onvif_change_guard, changes_need_a_soap_post_a_login_and_the_box_own_origin) {
  const std::string basic = "Authorization: Basic YWRtaW46cHc=";  // admin:pw
  const std::string evil_origin = "Origin: http://10.77.0.2:8000";
  auto ran = [](const std::vector<std::string>& commands, const std::string& text) {
    for (const std::string& line : commands)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  const change changes[] = {
      {"SystemReboot", "/onvif/device_service", "<tds:SystemReboot/>",
       [&](const std::vector<std::string>& commands) { return ran(commands, "reboot"); }},
      {"SetHostname", "/onvif/device_service", "<tds:SetHostname><tds:Name>changed</tds:Name></tds:SetHostname>",
       [](const std::vector<std::string>&) { return box_cfg().hostname == "changed"; }},
      {"SetScopes", "/onvif/services",
       "<tds:SetScopes><tds:Scopes>onvif://www.onvif.org/name/changed</tds:Scopes></tds:SetScopes>",
       [](const std::vector<std::string>&) { return box_cfg().hostname == "changed"; }},
      {"SetSystemDateAndTime", "/onvif/device_service",
       "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:UTCDateTime><tt:Time><tt:Hour>7"
       "</tt:Hour><tt:Minute>5</tt:Minute><tt:Second>0</tt:Second></tt:Time><tt:Date><tt:Year>2030</tt:Year><tt:"
       "Month>3</tt:Month><tt:Day>9</tt:Day></tt:Date></tds:UTCDateTime></tds:SetSystemDateAndTime>",
       [&](const std::vector<std::string>& commands) { return ran(commands, "date -u -s 2030"); }},
      {"SetOSD", "/onvif/Media",
       "<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:TextString><tt:PlainText>changed</tt:PlainText>"
       "</tt:TextString></trt:OSD></trt:SetOSD>",
       [](const std::vector<std::string>&) { return group_cfg().streams[0].osd[1].txt == "changed"; }},
  };
  enum login { none, token, wrong_token, web_login };
  struct configuration {
    int http_no_auth, onvif_password_enable;
  };
  struct request_case {
    const char* what;
    const char* method;
    const char* type;
    login with;
    std::vector<std::string> headers;
    // The status for each configuration without and with onvif_password_enable.
    int status_open, status_onvif_login;
  };
  const std::string soap12 = "application/soap+xml; charset=utf-8";
  const request_case cases[] = {
      {"GET ?xml=", "GET", "", none, {}, 405, 405},
      {"GET ?xml= with the login", "GET", "", web_login, {}, 405, 405},
      {"form POST, plain text", "POST", "text/plain", none, {}, 415, 415},
      {"form POST, plain text, with the login", "POST", "text/plain", web_login, {}, 415, 415},
      {"form POST, urlencoded, with a token", "POST", "application/x-www-form-urlencoded", token, {}, 415, 415},
      {"SOAP without a login", "POST", soap12.c_str(), none, {}, 400, 401},
      {"SOAP with a wrong token", "POST", soap12.c_str(), wrong_token, {}, 400, 401},
      {"SOAP with another site's origin", "POST", soap12.c_str(), web_login, {evil_origin}, 403, 403},
      {"SOAP with a token", "POST", soap12.c_str(), token, {}, 200, 200},
      {"SOAP with the web login", "POST", soap12.c_str(), web_login, {}, 200, 200},
      {"SOAP 1.1 type with a token", "POST", "text/xml; charset=utf-8", token, {}, 200, 200},
      {"application/xml from a program with a browser's name", "POST", "application/xml", web_login,
       {browser_agent}, 200, 200},
  };
  const configuration configurations[] = {{1, 0}, {0, 0}, {0, 1}, {1, 1}};
  for (const configuration& c : configurations) {
    for (const request_case& r : cases) {
      for (const change& ch : changes) {
        SCOPED_TRACE(std::string("http_no_auth:") + std::to_string(c.http_no_auth) +
                     " onvif_password_enable:" + std::to_string(c.onvif_password_enable) + " " + r.what + " " +
                     ch.name);
        {
          config_lock guard(config_mutex());
          box_cfg().http_no_auth = uint32_t(c.http_no_auth);
          box_cfg().onvif_password_enable = uint32_t(c.onvif_password_enable);
          box_cfg().hostname = "studio1";
          group_cfg().streams[0].osd[1].txt = "Cam A";
        }
        reset_reboot_latch_for_tests();
        std::string ini_before = read_whole_file(real("/box/box.ini"));
        size_t journal_before = journal().size();
        std::string body = r.with == token         ? soap_envelope(ch.body, "admin", "pw")
                           : r.with == wrong_token ? soap_envelope(ch.body, "admin", "px")
                                                   : soap_envelope(ch.body);
        std::vector<std::string> headers = r.headers;
        if (r.with == web_login) headers.push_back(basic);
        std::string reply = send(r.method, ch.path, r.type, body, headers);
        int want = c.onvif_password_enable ? r.status_onvif_login : r.status_open;
        EXPECT_EQ(status_of(reply), want) << reply;
        std::vector<std::string> commands = journal();
        commands.erase(commands.begin(), commands.begin() + long(journal_before));
        EXPECT_EQ(ch.happened(commands), want == 200);
        if (want != 200) {
          EXPECT_EQ(read_whole_file(real("/box/box.ini")), ini_before);
        }
        if (want == 400) {
          EXPECT_NE(reply.find("ter:NotAuthorized"), std::string::npos) << reply;
        }
      }
    }
  }
}

// The user list reads the system's secrets: it needs a proven login whatever
// the switches say, and a client the switches let in without the web login
// is told so in SOAP.
TEST_F(onvif_change_guard, the_user_list_needs_a_login_whatever_the_switches) {
  const std::string users = "<tds:GetUsers/>";
  enum login { none, token, wrong_token, web_login };
  struct row {
    int http_no_auth, onvif_password_enable;
    login with;
    int status;
  } rows[] = {
      {0, 0, none, 400},      {1, 0, none, 400},      {0, 1, none, 401},      {1, 1, none, 401},
      {0, 0, wrong_token, 400}, {0, 0, token, 200},   {1, 0, token, 200},     {0, 1, token, 200},
      {0, 0, web_login, 200}, {0, 1, web_login, 200},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("http_no_auth:" + std::to_string(r.http_no_auth) +
                 " onvif_password_enable:" + std::to_string(r.onvif_password_enable) + " login:" +
                 std::to_string(int(r.with)));
    box_cfg().http_no_auth = uint32_t(r.http_no_auth);
    box_cfg().onvif_password_enable = uint32_t(r.onvif_password_enable);
    std::string body = r.with == token         ? soap_envelope(users, "admin", "pw")
                       : r.with == wrong_token ? soap_envelope(users, "admin", "px")
                                               : soap_envelope(users);
    std::vector<std::string> headers;
    if (r.with == web_login) headers.push_back("Authorization: Basic YWRtaW46cHc=");
    std::string reply = send("POST", "/onvif/device_service", "application/soap+xml", body, headers);
    EXPECT_EQ(status_of(reply), r.status) << reply;
    EXPECT_EQ(reply.find("<tt:Username>admin</tt:Username>") != std::string::npos, r.status == 200) << reply;
    if (r.status == 400) {
      EXPECT_NE(reply.find("ter:NotAuthorized"), std::string::npos) << reply;
    }
  }
  // Other reads stay open without the ONVIF login, also beside the clock.
  box_cfg().http_no_auth = 0;
  box_cfg().onvif_password_enable = 0;
  std::string info = send("POST", "/onvif/device_service", "application/soap+xml",
                          soap_envelope("<tds:GetDeviceInformation/>"), {});
  EXPECT_EQ(status_of(info), 200) << info;
  std::string users_by_media = send("GET", "/onvif/Media", "", soap_envelope(users), {});
  EXPECT_EQ(status_of(users_by_media), 400) << users_by_media;
}

// Reading stays as the switches say: open without onvif_password_enable, in
// any form a client sends it.
TEST_F(onvif_change_guard, reading_keeps_its_forms_and_switches) {
  const std::string info = soap_envelope("<tds:GetDeviceInformation/>");
  struct row {
    int onvif_password_enable;
    const char* method;
    const char* type;
    int status;
  } rows[] = {
      {0, "GET", "", 200},
      {0, "POST", "text/plain", 200},
      {0, "POST", "application/soap+xml", 200},
      {1, "POST", "application/soap+xml", 401},
      {1, "GET", "", 401},
  };
  for (const row& r : rows) {
    box_cfg().http_no_auth = 0;
    box_cfg().onvif_password_enable = uint32_t(r.onvif_password_enable);
    std::string reply = send(r.method, "/onvif/device_service", r.type, info, {browser_agent});
    EXPECT_EQ(status_of(reply), r.status) << r.method << " " << r.type << "\n" << reply;
    if (r.status == 200) {
      EXPECT_NE(reply.find("<tds:Manufacturer>tq</tds:Manufacturer>"), std::string::npos) << reply;
    }
  }
}

}  // namespace
