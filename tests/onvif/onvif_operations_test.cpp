// The ONVIF routes inside the web server: which list answers, what each
// reply takes from the settings, and what the setters change.
#include "capture/capture_control.h"
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/reboot.h"
#include "servers/web/web_manager.h"
#include "tests/onvif/onvif_fixture.h"
#include "tests/support/host_fixture.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A reply equal to this string carries no SOAP envelope at all. Rows whose expected text is
// nullptr compare against it exactly.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Only the s prefix is declared here, while the bodies use tds, trt, tt and others undeclared. The
// tests therefore count on the routes answering without those namespace declarations. No login
// header is added either.
std::string envelope(const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

// Requests go straight to the dispatcher, so neither HTTP parsing nor the web login runs first.
// What a test can observe is the reply, the settings, box.ini, the journal of the host fixture and
// the reboot latch.
class onvif_routes : public onvif_fixture {
 protected:
  void SetUp() override {
    // The base must run first: it saves the settings that the lines below overwrite, and TearDown
    // puts that copy back.
    onvif_fixture::SetUp();
    config_lock guard(config_mutex());
    box_cfg().onvif_enable = 1;
    box_cfg().onvif_password_enable = 0;
    box_cfg().http_no_auth = 0;
    box_cfg().nat_addr.clear();
    box_cfg().p_rtsp_port = 554;
    box_cfg().hostname = "studio1";
    // Streams 0, 1, 2 and 5 encode, but only 0 and 2 also have RTSP, so 1 and 5 serve as the cases
    // that encode without being streamable. Sizes differ per stream to show which one a reply was
    // built from: stream 5 is 645 by 365.
    for (int s = 0; s < 9; ++s) {
      stream_config& st = group_cfg().streams[s];
      st.venc_enable = s <= 2 || s == 5;
      st.rtsp_enable = s == 0 || s == 2;
      st.rtsp_uri = "/" + std::to_string(s);
      st.venc_width = 640 + s;
      st.venc_height = 360 + s;
      st.venc_framerate = 25;
    }
    // This is the text that the token OsdToken_100 reaches in the setter test below, which first
    // sends the same words and then others.
    group_cfg().streams[0].osd[1].txt = "Cam A";
    // The latch outlives a single test, so it is cleared on both sides: a reboot requested
    // elsewhere must not show here, nor one from here in a later test.
    reset_reboot_latch_for_tests();
  }
  void TearDown() override {
    reset_reboot_latch_for_tests();
    onvif_fixture::TearDown();
  }

  // Runs one request through the dispatcher and returns the answer by whichever way it left. The
  // path must have a route or the test fails. The port is the one the request is said to have
  // arrived on, which the announced addresses and their scheme depend on.
  std::string call(const std::string& path, const std::string& body, const std::string& local = "127.0.0.1",
                   int port = 8080) {
    http_reply reply;
    http_params params{{"xml", body}};
    // The 7 is the connection id; take(7) below must use the same number, or a fault sent on the
    // connection would be missed.
    EXPECT_TRUE(manager.http().dispatch(path, params, reply, "", "", 7, port, local)) << path;
    // A fault goes out on the connection with its own status line.
    return reply.type == "octet" ? socket_->take(7) : reply.body;
  }
  // Matches a part of a line, and looks at the whole journal so far. A check that something did
  // not happen must therefore come before the step that makes it happen.
  bool journal_has(const std::string& text) const {
    for (const std::string& line : journal())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Must stay declared above manager: members are initialised in declaration order, and manager's
  // initialiser wraps this pointer. It is valid as long as manager lives and must not be deleted
  // here.
  recording_service* socket_ = new recording_service;  // owned by the manager
  web_manager manager{std::unique_ptr<tcp_service>(socket_)};
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The same operation can be answered on one path and refused on another: GetHostname works on
// /onvif/services but is a fault on /onvif/Media. XProfile1 exists without RTSP and gives an empty
// response element, while XProfile12 lies beyond the nine streams and must not be read as profile
// 1. Encoder token 5 answers although stream 5 has no RTSP.
TEST_F(onvif_routes, lists_and_paths_decide_which_operation_answers) {
  struct row {
    const char* path;
    const char* body;
    const char* expect;  // nullptr: the declaration line alone
  } rows[] = {
      {"/onvif/device_service", "<trt:GetProfiles/>", "<trt:GetProfilesResponse><trt:Profiles fixed=\"true\" "
                                                      "token=\"XProfile0\">"},
      {"/onvif/services", "<tds:GetHostname/>", "<tt:Name>studio1</tt:Name>"},
      {"/onvif/Media", "<tds:GetHostname/>", "<SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value>"},
      {"/onvif/ptz", "<tptz:GetStatus/>", nullptr},
      {"/onvif/events", "<timg:GetMoveOptions/>", "<timg:GetMoveOptionsResponse>"},
      {"/onvif/Media", "<trt:GetProfile><trt:ProfileToken>XProfile1</trt:ProfileToken></trt:GetProfile>",
       "<trt:GetProfileResponse></trt:GetProfileResponse>"},
      {"/onvif/Media", "<trt:GetProfile><trt:ProfileToken>XProfile12</trt:ProfileToken></trt:GetProfile>", nullptr},
      {"/onvif/Media", "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>XVEncoderToken5</"
                       "trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>",
       "<tt:Width>645</tt:Width>"},
  };
  for (const row& r : rows) {
    std::string reply = call(r.path, envelope(r.body));
    if (r.expect)
      EXPECT_TRUE(has(reply, r.expect)) << r.path << " " << r.body << "\n" << reply;
    else
      EXPECT_EQ(reply, declaration) << r.path << " " << r.body;
  }
  std::string profiles = call("/onvif/Media", envelope("<trt:GetProfiles/>"));
  EXPECT_TRUE(has(profiles, "token=\"XProfile0\"") && has(profiles, "token=\"XProfile2\""));
  // Both streams encode, yet neither is listed, because a profile in the list needs RTSP as well.
  EXPECT_FALSE(has(profiles, "token=\"XProfile1\"") || has(profiles, "token=\"XProfile5\""));

  box_cfg().onvif_enable = 0;
  // The route still exists with ONVIF off, since call() insists on a successful dispatch; the body
  // is just empty, without even the declaration line.
  EXPECT_EQ(call("/onvif/device_service", envelope("<tds:GetHostname/>")), "");
}

TEST_F(onvif_routes, addresses_name_the_reached_address_or_the_nat_address_with_their_ports) {
  struct row {
    const char* local;
    const char* nat;
    const char* stream;
    const char* xaddr;
  } rows[] = {
      {"::ffff:10.1.2.3", "", "rtsp://10.1.2.3:554/2", "http://10.1.2.3:8080/onvif/Media"},
      {"::ffff:10.1.2.3", "x", "rtsp://10.1.2.3:554/2", "http://10.1.2.3:8080/onvif/Media"},
      {"::ffff:10.1.2.3", "203.0.113.9", "rtsp://203.0.113.9:554/2", "http://203.0.113.9:8080/onvif/Media"},
      {"fd00::5", "", "rtsp://[fd00::5]:554/2", "http://[fd00::5]:8080/onvif/Media"},
  };
  for (const row& r : rows) {
    box_cfg().nat_addr = r.nat;
    std::string uri = call("/onvif/Media",
                           envelope("<trt:GetStreamUri><trt:ProfileToken>XProfile2</trt:ProfileToken></trt:GetStreamUri>"),
                           r.local);
    EXPECT_TRUE(has(uri, std::string("<tt:Uri>") + r.stream + "</tt:Uri>")) << r.local << " " << r.nat << uri;
    std::string caps = call("/onvif/device_service", envelope("<tds:GetCapabilities/>"), r.local);
    EXPECT_TRUE(has(caps, std::string("<tt:XAddr>") + r.xaddr + "</tt:XAddr>")) << r.local << " " << r.nat;
  }
  box_cfg().nat_addr = "";
  std::string none = call("/onvif/Media", envelope("<trt:GetStreamUri>XProfile1</trt:GetStreamUri>"));
  // A stream without RTSP gets an empty tt:Uri element, not an address that would lead nowhere.
  EXPECT_TRUE(has(none, "<tt:Uri></tt:Uri>")) << none;
}

// nat_addr may hold a host name, and a public web port after it: the service
// addresses take that port, the stream address keeps the RTSP port, and only
// an IPv6 address goes in brackets.
TEST_F(onvif_routes, nat_names_and_ports_make_addresses_a_client_can_parse) {
  group_cfg().streams[5].venc_codec = 1002;
  group_cfg().streams[5].http_jpg_enable = 1;
  // Differs from the stream's rtsp_uri, "/5", so the snapshot check shows which of the two
  // settings was used.
  group_cfg().streams[5].http_jpg_uri = "/snap.jpg";
  // The colons are the hard part: in [2001:db8::1]:8081 the last one starts a port, but in the
  // bare 2001:db8::1 it belongs to the address, which must come out in brackets with the request's
  // port 8080.
  struct row {
    const char* nat;
    const char* host;  // as it stands in a URL
    const char* web_port;
  } rows[] = {
      {"cam.example.org:8081", "cam.example.org", "8081"},
      {"cam.example.org", "cam.example.org", "8080"},
      {"203.0.113.9:8081", "203.0.113.9", "8081"},
      {"[2001:db8::1]:8081", "[2001:db8::1]", "8081"},
      {"[2001:db8::1]", "[2001:db8::1]", "8080"},
      {"2001:db8::1", "[2001:db8::1]", "8080"},
  };
  for (const row& r : rows) {
    box_cfg().nat_addr = r.nat;
    std::string web = std::string("http://") + r.host + ":" + r.web_port;
    std::string uri = call("/onvif/Media", envelope("<trt:GetStreamUri><trt:ProfileToken>XProfile2</trt:ProfileToken>"
                                                    "</trt:GetStreamUri>"),
                           "::ffff:10.1.2.3");
    // The port stays 554 even for the rows with 8081, as that one is a web port only.
    EXPECT_TRUE(has(uri, std::string("<tt:Uri>rtsp://") + r.host + ":554/2</tt:Uri>")) << r.nat << uri;
    std::string snapshot = call("/onvif/Media", envelope("<trt:GetSnapshotUri><trt:ProfileToken>XProfile5</"
                                                         "trt:ProfileToken></trt:GetSnapshotUri>"));
    EXPECT_TRUE(has(snapshot, "<tt:Uri>" + web + "/snap.jpg</tt:Uri>")) << r.nat << snapshot;
    std::string caps = call("/onvif/device_service", envelope("<tds:GetCapabilities/>"), "::ffff:10.1.2.3");
    EXPECT_TRUE(has(caps, "<tt:XAddr>" + web + "/onvif/services</tt:XAddr>")) << r.nat << caps;
    std::string services = call("/onvif/device_service", envelope("<tds:GetServices/>"), "::ffff:10.1.2.3");
    EXPECT_TRUE(has(services, "<tds:XAddr>" + web + "/onvif/Media</tds:XAddr>")) << r.nat << services;
  }
}

// The XAddrs between the tags in text, in order.
std::vector<std::string> xaddrs_of(const std::string& text) {
  std::vector<std::string> out;
  // Each tag gets its own pass, so addresses under tt:XAddr come before those under tds:XAddr,
  // wherever they stand in the text.
  for (const char* tag : {"<tt:XAddr>", "<tds:XAddr>"}) {
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
      size_t from = at + std::strlen(tag);
      // The address ends at the next '<'. Were there none, the count would be huge and substr
      // would stop at the end of the text.
      out.push_back(text.substr(from, text.find('<', from) - from));
    }
  }
  return out;
}

// A request on a TLS port is told https addresses; one on a plain port http.
// Every address told answers.
TEST_F(onvif_routes, announced_addresses_name_the_scheme_of_the_port_and_answer) {
  // Both HTTPS ports are set, to different numbers, because a request on either must be told https
  // and its own port. 8080 matches neither and stays http.
  box_cfg().https_enable = 1;
  box_cfg().p_https_port = 8443;
  box_cfg().https_port = 9443;
  group_cfg().streams[5].venc_codec = 1002;
  group_cfg().streams[5].http_jpg_enable = 1;
  group_cfg().streams[5].http_jpg_uri = "/snap.jpg";
  struct row {
    int port;
    const char* base;
  } rows[] = {
      {8080, "http://10.1.2.3:8080/"},
      {8443, "https://10.1.2.3:8443/"},
      {9443, "https://10.1.2.3:9443/"},
  };
  for (const row& r : rows) {
    std::vector<std::string> told;
    for (const char* request : {"<tds:GetCapabilities/>", "<tds:GetServices/>"}) {
      std::vector<std::string> more = xaddrs_of(call("/onvif/device_service", envelope(request), "10.1.2.3", r.port));
      told.insert(told.end(), more.begin(), more.end());
    }
    // Counts the addresses of both replies together. Without it, a reply that announced nothing
    // would pass the loop below unchecked.
    ASSERT_EQ(told.size(), 5u) << r.port;
    for (const std::string& xaddr : told) {
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      ASSERT_EQ(xaddr.rfind(r.base, 0), 0u) << xaddr;
      std::string path = xaddr.substr(std::strlen(r.base) - 1);
      http_reply reply;
      EXPECT_TRUE(manager.http().dispatch(path, {{"xml", envelope("<tds:GetDeviceInformation/>")}}, reply, "", "",
                                          7, r.port, "10.1.2.3"))
          << path << " is announced but has no route";
    }
    std::string snapshot = call("/onvif/Media", envelope("<trt:GetSnapshotUri><trt:ProfileToken>XProfile5</"
                                                         "trt:ProfileToken></trt:GetSnapshotUri>"),
                                "10.1.2.3", r.port);
    EXPECT_TRUE(has(snapshot, std::string("<tt:Uri>") + r.base + "snap.jpg</tt:Uri>")) << snapshot;
    std::string uri = call("/onvif/Media", envelope("<trt:GetStreamUri><trt:ProfileToken>XProfile2</trt:ProfileToken>"
                                                    "</trt:GetStreamUri>"),
                           "10.1.2.3", r.port);
    // The stream address ignores the request's port and scheme: it is plain rtsp on 554 for the
    // TLS rows too.
    EXPECT_TRUE(has(uri, "<tt:Uri>rtsp://10.1.2.3:554/2</tt:Uri>")) << uri;
  }
}

// SetHostname and SetScopes store a host name only as /set_sys would keep it.
TEST_F(onvif_routes, host_names_follow_the_system_settings_rule) {
  box_cfg().onvif_password_enable = 1;  // the web login was proved before dispatch
  // Taken before the refused names are sent and compared after them, to show that none of them
  // caused a write to disk.
  std::string before = read_whole_file(real("/box/box.ini"));
  // Covers shell characters, quotes, a space, too great a length, a name of dashes only, and bytes
  // outside ASCII.
  for (const std::string& name : {std::string("a;reboot"), std::string("$(id)"), std::string("x\"y'z"),
                                  std::string("two words"), std::string(300, 'a'), std::string("---"),
                                  std::string("caf\xC3\xA9")}) {
    // For SetScopes the name is what follows "name:" in the scope text. "x name:two words" must be
    // refused whole, not cut down to "two".
    for (const std::string& body : {"<tds:SetHostname><tds:Name>" + name + "</tds:Name></tds:SetHostname>",
                                    "<tds:SetScopes><tds:Scopes>x name:" + name + "</tds:Scopes></tds:SetScopes>"}) {
      std::string reply = call("/onvif/device_service", envelope(body));
      EXPECT_TRUE(has(reply, "ter:InvalidArgVal")) << body << "\n" << reply;
      EXPECT_EQ(box_cfg().hostname, "studio1") << body;
    }
  }
  EXPECT_EQ(read_whole_file(real("/box/box.ini")), before);
  // 63 characters is the longest label DNS allows. The dash inside it is accepted, unlike the name
  // made only of dashes above.
  std::string name(63, 'b');
  name[10] = '-';
  EXPECT_TRUE(has(call("/onvif/device_service", envelope("<tds:SetHostname><tds:Name>" + name +
                                                         "</tds:Name></tds:SetHostname>")),
                  "<tds:SetHostnameResponse>"));
  EXPECT_EQ(box_cfg().hostname, name);
  EXPECT_TRUE(has(read_whole_file(real("/box/box.ini")), "hostname:" + name));
}

TEST_F(onvif_routes, clock_reply_and_clock_setting) {
  // The sign is turned round, as in POSIX TZ strings, which count hours west of UTC: zone 8
  // becomes CST-8 and zone -5 becomes CST+5. Zero is written with a minus.
  for (auto [zone, text] : {std::pair<int, const char*>{8, "CST-8:00:00"}, {-5, "CST+5:00:00"}, {0, "CST-0:00:00"}}) {
    box_cfg().time_zone = zone;
    EXPECT_TRUE(has(call("/onvif/device_service", envelope("<tds:GetSystemDateAndTime/>")),
                    std::string("<tt:TZ>") + text + "</tt:TZ>"))
        << zone;
  }
  box_cfg().onvif_password_enable = 1;  // the web login was proved before dispatch
  // Sends 07:05:00 on 9 March of the given year, with unprefixed element names; only the year
  // varies between the calls.
  auto set = [&](int year) {
    return call("/onvif/device_service",
                envelope("<tds:SetSystemDateAndTime><DateTimeType>Manual</DateTimeType><UTCDateTime><Time><Hour>7</"
                         "Hour><Minute>5</Minute><Second>0</Second></Time><Date><Year>" +
                         std::to_string(year) + "</Year><Month>3</Month><Day>9</Day></Date></UTCDateTime>"));
  };
  EXPECT_TRUE(has(set(2017), "<tds:SetSystemDateAndTimeResponse>"));
  set(2106);  // past the box's 32-bit clock
  // Neither year so far may set the clock, though 2017 gets a normal response. Unsigned 32-bit
  // seconds run out on 7 February 2106, a month before the date sent. This check has to precede
  // the call for 2024, whose command stays in the journal.
  EXPECT_FALSE(journal_has("date "));
  set(2024);
  // Single digits are padded: month 3 becomes 03 and hour 7 becomes 07. The -u makes date take the
  // time as UTC, as it was sent.
  EXPECT_TRUE(journal_has("date -u -s 2024.03.09-07:05:00"));
}

TEST_F(onvif_routes, setters_with_a_login_store_save_and_restart_once) {
  // The fixture starts with this off; the tests that store something turn it on first.
  box_cfg().onvif_password_enable = 1;
  const std::string set_same = envelope(
      "<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:PlainText>Cam A</tt:PlainText></trt:OSD></trt:SetOSD>");
  // Raised by hand so that a restart becomes visible: the flag must survive the unchanged text and
  // drop to false once the text differs.
  capture_running = true;
  // The response element carries the tds prefix although the request used trt.
  EXPECT_TRUE(has(call("/onvif/Media", set_same), "<tds:SetOSDResponse>"));
  EXPECT_TRUE(capture_running.load()) << "an unchanged text restarts nothing";
  call("/onvif/Media", envelope("<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:PlainText>Cam B</tt:PlainText>"
                                "</trt:OSD></trt:SetOSD>"));
  EXPECT_FALSE(capture_running.load());
  EXPECT_EQ(group_cfg().streams[0].osd[1].txt, "Cam B");
  EXPECT_TRUE(has(call("/onvif/Media", envelope("<trt:GetOSDs/>")), "<tt:PlainText>Cam B</tt:PlainText>"));

  // An empty name never wipes the host name; a prefixed one is stored.
  call("/onvif/device_service", envelope("<tds:SetHostname><tds:Name></tds:Name></tds:SetHostname>"));
  EXPECT_EQ(box_cfg().hostname, "studio1");
  call("/onvif/device_service", envelope("<tds:SetHostname><tds:Name>studio2</tds:Name></tds:SetHostname>"));
  EXPECT_EQ(box_cfg().hostname, "studio2");
  call("/onvif/device_service", envelope("<tds:SetScopes><Scopes>x name:studio3</Scopes></tds:SetScopes>"));
  // Here Scopes came without a prefix, while the refused names above were sent in tds:Scopes; both
  // forms are read.
  EXPECT_EQ(box_cfg().hostname, "studio3");
  EXPECT_TRUE(has(read_whole_file(real("/box/box.ini")), "hostname:studio3"));

  // The reboot goes through the reboot request, after the reply is built.
  EXPECT_TRUE(has(call("/onvif/device_service", envelope("<tds:SystemReboot/>")), "Rebooting in 10 seconds"));
  // This is the latch that SetUp and TearDown clear.
  EXPECT_TRUE(reboot_requested());
  EXPECT_TRUE(journal_has("reboot -d 6 &"));
}

}  // namespace
