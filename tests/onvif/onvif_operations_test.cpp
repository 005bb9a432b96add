// The ONVIF routes inside the web server: which list answers, what each
// reply takes from the settings, and what the setters change.
#include "capture/capture_control.h"
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/reboot.h"
#include "servers/web/web_manager.h"
#include "tests/support/host_fixture.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

std::string envelope(const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

class onvif_routes : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_box_ = box_cfg();
    saved_group_ = group_cfg();
    config_lock guard(config_mutex());
    box_cfg().onvif_enable = 1;
    box_cfg().onvif_password_enable = 0;
    box_cfg().http_no_auth = 0;
    box_cfg().nat_addr.clear();
    box_cfg().p_rtsp_port = 554;
    box_cfg().hostname = "studio1";
    for (int s = 0; s < 9; ++s) {
      stream_config& st = group_cfg().streams[s];
      st.venc_enable = s <= 2 || s == 5;
      st.rtsp_enable = s == 0 || s == 2;
      st.rtsp_uri = "/" + std::to_string(s);
      st.venc_width = 640 + s;
      st.venc_height = 360 + s;
      st.venc_framerate = 25;
    }
    group_cfg().streams[0].osd[1].txt = "Cam A";
    reset_reboot_latch_for_tests();
  }
  void TearDown() override {
    {
      config_lock guard(config_mutex());
      box_cfg() = saved_box_;
      group_cfg() = saved_group_;
    }
    reset_reboot_latch_for_tests();
    host_fixture::TearDown();
  }

  std::string call(const std::string& path, const std::string& body, const std::string& local = "127.0.0.1",
                   int port = 8080) {
    http_reply reply;
    http_params params{{"xml", body}};
    EXPECT_TRUE(manager.http().dispatch(path, params, reply, "", "", 7, port, local)) << path;
    return reply.body;
  }
  bool journal_has(const std::string& text) const {
    for (const std::string& line : journal())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  web_manager manager{std::make_unique<recording_service>()};
  box_config saved_box_;
  group_config saved_group_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(onvif_routes, lists_and_paths_decide_which_operation_answers) {
  struct row {
    const char* path;
    const char* body;
    const char* expect;  // nullptr: the declaration line alone
  } rows[] = {
      {"/onvif/device_service", "<trt:GetProfiles/>", "<trt:GetProfilesResponse><trt:Profiles fixed=\"true\" "
                                                      "token=\"XProfile0\">"},
      {"/onvif/services", "<tds:GetHostname/>", "<tt:Name>studio1</tt:Name>"},
      {"/onvif/Media", "<tds:GetHostname/>", nullptr},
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
  EXPECT_FALSE(has(profiles, "token=\"XProfile1\"") || has(profiles, "token=\"XProfile5\""));

  box_cfg().onvif_enable = 0;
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
  EXPECT_TRUE(has(none, "<tt:Uri></tt:Uri>")) << none;
}

TEST_F(onvif_routes, clock_reply_and_clock_setting) {
  for (auto [zone, text] : {std::pair<int, const char*>{8, "CST-8:00:00"}, {-5, "CST+5:00:00"}, {0, "CST-0:00:00"}}) {
    box_cfg().time_zone = zone;
    EXPECT_TRUE(has(call("/onvif/device_service", envelope("<tds:GetSystemDateAndTime/>")),
                    std::string("<tt:TZ>") + text + "</tt:TZ>"))
        << zone;
  }
  box_cfg().onvif_password_enable = 1;  // the web login was proved before dispatch
  auto set = [&](int year) {
    return call("/onvif/device_service",
                envelope("<tds:SetSystemDateAndTime><DateTimeType>Manual</DateTimeType><UTCDateTime><Time><Hour>7</"
                         "Hour><Minute>5</Minute><Second>0</Second></Time><Date><Year>" +
                         std::to_string(year) + "</Year><Month>3</Month><Day>9</Day></Date></UTCDateTime>"));
  };
  EXPECT_TRUE(has(set(2017), "<tds:SetSystemDateAndTimeResponse>"));
  set(2106);  // past the box's 32-bit clock
  EXPECT_FALSE(journal_has("date "));
  set(2024);
  EXPECT_TRUE(journal_has("date -u -s 2024.03.09-07:05:00"));
}

TEST_F(onvif_routes, setters_with_a_login_store_save_and_restart_once) {
  box_cfg().onvif_password_enable = 1;
  const std::string set_same = envelope(
      "<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:PlainText>Cam A</tt:PlainText></trt:OSD></trt:SetOSD>");
  capture_running = true;
  EXPECT_TRUE(has(call("/onvif/Media", set_same), "<tds:SetOSDResponse>"));
  EXPECT_TRUE(capture_running.load()) << "an unchanged text restarts nothing";
  call("/onvif/Media", envelope("<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:PlainText>Cam B</tt:PlainText>"
                                "</trt:OSD></trt:SetOSD>"));
  EXPECT_FALSE(capture_running.load());
  EXPECT_EQ(group_cfg().streams[0].osd[1].txt, "Cam B");
  EXPECT_TRUE(has(call("/onvif/Media", envelope("<trt:GetOSDs/>")), "<tt:PlainText>Cam B</tt:PlainText>"));

  // An empty name never wipes the host name; a prefixed one is stored.
  call("/onvif/device_service", envelope("<tds:SetHostname><Name>x</Name></tds:SetHostname>"));
  EXPECT_EQ(box_cfg().hostname, "studio1");
  call("/onvif/device_service", envelope("<tds:SetHostname><tds:Name>studio2</tds:Name></tds:SetHostname>"));
  EXPECT_EQ(box_cfg().hostname, "studio2");
  call("/onvif/device_service", envelope("<tds:SetScopes><Scopes>x name:studio3</Scopes></tds:SetScopes>"));
  EXPECT_EQ(box_cfg().hostname, "studio3");
  EXPECT_TRUE(has(read_whole_file(real("/box/box.ini")), "hostname:studio3"));

  // The reboot goes through the reboot request, after the reply is built.
  EXPECT_TRUE(has(call("/onvif/device_service", envelope("<tds:SystemReboot/>")), "Rebooting in 10 seconds"));
  EXPECT_TRUE(reboot_requested());
  EXPECT_TRUE(journal_has("reboot -d 6 &"));
}

}  // namespace
