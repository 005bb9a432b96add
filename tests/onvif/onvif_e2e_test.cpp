// A whole encoderd in host mode answering the onvif and node-onvif npm
// clients, curl SOAP posts, ffmpeg on the announced RTSP address and ffprobe
// on the snapshot.
#include "core/file_util.h"
#include "tests/onvif/onvif_peer.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

struct post_result {
  int status = 0;
  std::string body;
};

class onvif_box : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ready_ = install_onvif_client(client_why_);
    root_ = make_temp_dir("onvif-e2e");
    http_ = free_tcp_port();
    rtsp_ = free_tcp_port();
    std::filesystem::create_directories(root_ + "/box");
    write_whole_file(root_ + "/box/box.ini",
                     "p_http_port:" + std::to_string(http_) + "\r\nhttp_port:" + std::to_string(free_tcp_port()) +
                         "\r\nrtsp_port:" + std::to_string(free_tcp_port()) +
                         "\r\nhttps_enable:0\r\nhtml_username:admin\r\nhtml_password:pw\r\nhostname:studio1\r\n"
                         "g0_s0_osd1_txt:<b>&\"x'\r\n"
                         "g0_s0_venc_codec:96\r\ng0_s0_venc_width_height_same_as_input:0\r\n"
                         "g0_s0_venc_prefer_width:640\r\ng0_s0_venc_prefer_height:360\r\n");
    proc_ = new child_process;
    ready_ = proc_->start({ENCODERD_BINARY, "-t", std::to_string(rtsp_), "-w", "0"}, {"ENCODERD_ROOT=" + root_},
                          root_ + ".out") &&
             proc_->wait_for_output("rtsp:" + std::to_string(rtsp_), 30000);
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    remove_box_root(root_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << proc_->output(); }
  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "encoderd said:\n" << proc_->output_for_a_failure();
    }
  }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  static post_result post(const std::string& path, const std::string& body) {
    std::string in = root_ + "/post-in", out = root_ + "/post-out";
    write_whole_file(in, body);
    ::unlink(out.c_str());
    std::string log;
    run_and_capture({"curl", "-s", "-S", "--max-time", "10", "-o", out, "-w", "%{http_code}", "-H",
                     "Content-Type: application/soap+xml; charset=utf-8", "--data-binary", "@" + in, url(path)},
                    log, 20);
    post_result r;
    size_t digits = log.find_last_not_of("0123456789");
    r.status = std::atoi(log.c_str() + (digits == std::string::npos ? 0 : digits + 1));
    r.body = read_whole_file(out);
    return r;
  }

  static std::string journal() { return read_whole_file(root_ + "/commands.log"); }

  static bool well_formed(const std::string& xml) {
    std::string file = root_ + "/reply.xml", out;
    write_whole_file(file, xml);
    return run_and_capture({"xmllint", "--noout", file}, out) == 0;
  }

  static std::string root_;
  static int http_, rtsp_;
  static child_process* proc_;
  static bool ready_, client_ready_;
  static std::string client_why_;
};

std::string onvif_box::root_;
int onvif_box::http_ = 0;
int onvif_box::rtsp_ = 0;
child_process* onvif_box::proc_ = nullptr;
bool onvif_box::ready_ = false;
bool onvif_box::client_ready_ = false;
std::string onvif_box::client_why_;

int last_frame_count(const std::string& out) {
  size_t at = out.rfind("frame=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 6);
}

TEST_F(onvif_box, client_reads_identity_and_profiles_and_the_announced_addresses_play) {
  ASSERT_TRUE(client_ready_) << client_why_;
  std::string out = run_onvif_client("127.0.0.1", http_, "", "", {"info"});
  std::string info = client_step_line(out, "device_information");
  EXPECT_NE(info.find("\"error\":null"), std::string::npos) << out;
  EXPECT_NE(info.find("\"manufacturer\":\"tq\""), std::string::npos) << out;
  EXPECT_NE(info.find("\"firmwareVersion\":1.46"), std::string::npos) << out;
  EXPECT_NE(client_step_line(out, "profiles").find("[\"XProfile0\"]"), std::string::npos) << out;
  std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0";
  EXPECT_NE(client_step_line(out, "stream_uri").find("\"value\":\"" + rtsp + "\""), std::string::npos) << out;
  std::string snapshot = url("/vi_preview.jpg");
  EXPECT_NE(client_step_line(out, "snapshot_uri").find("\"value\":\"" + snapshot + "\""), std::string::npos) << out;

  // The announced stream plays: frames decoded over three seconds.
  std::string probe;
  for (int attempt = 0; attempt < 30 && probe.find("codec_name=h264") == std::string::npos; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    probe.clear();
    run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", "-of",
                     "default=nw=1", rtsp},
                    probe, 20);
  }
  ASSERT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  // A new encoding cycle (the emulated input settling on its format) ends
  // the session; the player then connects again.
  std::string play;
  for (int attempt = 0; attempt < 3 && last_frame_count(play) < 40; ++attempt) {
    play.clear();
    run_and_capture({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-rtsp_transport", "tcp",
                     "-i", rtsp, "-an", "-t", "3", "-f", "null", "-"},
                    play, 40);
  }
  EXPECT_GE(last_frame_count(play), 40) << play;

  // The snapshot address gives a JPEG picture that decodes.
  std::string decoded;
  for (int attempt = 0; attempt < 20 && decoded.find("codec_name=mjpeg") == std::string::npos; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string ignored, jpg = root_ + "/snapshot.jpg";
    run_and_capture({"curl", "-s", "-o", jpg, snapshot}, ignored, 10);
    decoded.clear();
    run_and_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                     "default=nw=1", jpg},
                    decoded, 10);
  }
  EXPECT_NE(decoded.find("codec_name=mjpeg"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("height=360"), std::string::npos) << decoded;
}

TEST_F(onvif_box, clock_and_scopes_change_only_with_a_login) {
  ASSERT_TRUE(client_ready_) << client_why_;
  const std::string date_command = "date -u -s 2031.05.06-07:08:09";
  std::string anonymous = run_onvif_client("127.0.0.1", http_, "", "", {"set_time", "set_scopes"});
  EXPECT_NE(client_step_line(anonymous, "set_time").find("NotAuthorized"), std::string::npos) << anonymous;
  EXPECT_NE(client_step_line(anonymous, "set_scopes").find("NotAuthorized"), std::string::npos) << anonymous;
  EXPECT_EQ(journal().find(date_command), std::string::npos);
  EXPECT_EQ(read_whole_file(root_ + "/box/box.ini").find("hostname:studio7"), std::string::npos);

  std::string wrong = run_onvif_client("127.0.0.1", http_, "admin", "px", {"set_time"});
  EXPECT_NE(client_step_line(wrong, "set_time").find("NotAuthorized"), std::string::npos) << wrong;
  EXPECT_EQ(journal().find(date_command), std::string::npos);

  std::string admin = run_onvif_client("127.0.0.1", http_, "admin", "pw", {"set_time", "set_scopes"});
  EXPECT_NE(client_step_line(admin, "set_time").find("\"error\":null"), std::string::npos) << admin;
  EXPECT_NE(journal().find(date_command), std::string::npos) << journal();
  std::string scopes = client_step_line(admin, "set_scopes");
  EXPECT_NE(scopes.find("\"error\":null"), std::string::npos) << admin;
  EXPECT_NE(scopes.find("onvif://www.onvif.org/name/studio7"), std::string::npos) << admin;
  EXPECT_NE(read_whole_file(root_ + "/box/box.ini").find("hostname:studio7"), std::string::npos);

  // A request played back with the same token is refused; reboot, host name
  // and OSD without a login too, and nothing reboots.
  std::string replayed = soap_envelope("<tds:SetHostname><tds:Name>again</tds:Name></tds:SetHostname>", "admin", "pw");
  EXPECT_EQ(post("/onvif/device_service", replayed).status, 200);
  post_result second = post("/onvif/device_service", replayed);
  EXPECT_EQ(second.status, 400);
  EXPECT_NE(second.body.find("ter:NotAuthorized"), std::string::npos) << second.body;
  for (const char* body : {"<tds:SystemReboot/>", "<tds:SetHostname><tds:Name>evil</tds:Name></tds:SetHostname>",
                           "<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:TextString><tt:PlainText>evil</"
                           "tt:PlainText></tt:TextString></trt:OSD></trt:SetOSD>"}) {
    post_result r = post("/onvif/device_service", soap_envelope(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.body.find("ter:NotAuthorized"), std::string::npos) << body << r.body;
  }
  EXPECT_EQ(journal().find("reboot"), std::string::npos);
  EXPECT_EQ(read_whole_file(root_ + "/box/box.ini").find("evil"), std::string::npos);
}

TEST_F(onvif_box, stored_texts_are_escaped_and_line_breaks_are_refused) {
  post_result osds = post("/onvif/Media", soap_envelope("<trt:GetOSDs/>"));
  EXPECT_EQ(osds.status, 200);
  EXPECT_TRUE(well_formed(osds.body)) << osds.body;
  EXPECT_NE(osds.body.find("<tt:PlainText>&lt;b&gt;&amp;&quot;x&apos;</tt:PlainText>"), std::string::npos)
      << osds.body;

  std::string before = read_whole_file(root_ + "/box/box.ini");
  for (const std::string& body :
       {std::string("<tds:SetHostname><tds:Name>a\r\nhtml_password:x</tds:Name></tds:SetHostname>"),
        std::string("<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:PlainText>a\nhtml_password:x</tt:PlainText>"
                    "</trt:OSD></trt:SetOSD>")}) {
    post_result r = post("/onvif/device_service", soap_envelope(body, "admin", "pw"));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.body.find("ter:InvalidArgVal"), std::string::npos) << r.body;
  }
  EXPECT_EQ(read_whole_file(root_ + "/box/box.ini"), before);
}

TEST_F(onvif_box, malformed_bodies_get_a_fault_and_the_box_keeps_answering) {
  const std::string device_info = soap_envelope("<tds:GetDeviceInformation/>");
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"&lol" + (i > 1 ? std::to_string(i - 1) : "") + ";&lol" +
              (i > 1 ? std::to_string(i - 1) : "") + ";\">";
  laughs += "]>" + soap_envelope("<tds:SetHostname><tds:Name>&lol9;</tds:Name></tds:SetHostname>").substr(38);
  struct row {
    const char* what;
    std::string body;
    int status;
    const char* fault;
  } rows[] = {
      {"entity expansion", laughs, 400, "SOAP-ENV:Sender"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + device_info.substr(38), 400,
       "SOAP-ENV:Sender"},
      {"SOAP 1.1",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><tds:GetDeviceInformation/></"
       "s:Body></s:Envelope>",
       400, "SOAP-ENV:VersionMismatch"},
      {"wrong namespace", "<s:Envelope xmlns:s=\"urn:x\"><s:Body><GetDeviceInformation/></s:Body></s:Envelope>", 400,
       "SOAP-ENV:Sender"},
      {"truncated", device_info.substr(0, device_info.size() - 30), 400, "SOAP-ENV:Sender"},
      {"huge", device_info + std::string(2 * 1024 * 1024, ' '), 413, nullptr},
  };
  for (const row& r : rows) {
    post_result got = post("/onvif/device_service", r.body);
    EXPECT_EQ(got.status, r.status) << r.what << "\n" << got.body;
    if (r.fault) {
      EXPECT_NE(got.body.find(r.fault), std::string::npos) << r.what << "\n" << got.body;
      EXPECT_TRUE(well_formed(got.body)) << r.what;
    }
    EXPECT_EQ(got.body.find("root:"), std::string::npos) << r.what;
  }
  // Unknown actions keep their plain answer: the declaration line alone.
  post_result unknown = post("/onvif/ptz", soap_envelope("<tptz:GetStatus/>"));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
  post_result alive = post("/onvif/device_service", device_info);
  EXPECT_EQ(alive.status, 200);
  EXPECT_NE(alive.body.find("<tds:Manufacturer>tq</tds:Manufacturer>"), std::string::npos) << alive.body;
  EXPECT_TRUE(proc_->running());
}

// The reply of a GetDeviceInformation request, however the envelope starts.
TEST_F(onvif_box, envelopes_are_answered_however_they_start) {
  std::string plain = soap_envelope("<tds:GetDeviceInformation/>");
  std::string without = plain.substr(plain.find("<s:Envelope"));
  for (const std::string& body : {without, "\r\n  " + plain, "\xEF\xBB\xBF" + plain, "\xEF\xBB\xBF" + without}) {
    post_result r = post("/onvif/device_service", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<tds:Manufacturer>tq</tds:Manufacturer>"), std::string::npos) << body << "\n" << r.body;
  }
}

// node-onvif names every element with a prefix and follows the addresses the
// box announces: the device service, media, stream and snapshot.
TEST_F(onvif_box, node_onvif_reads_the_device_and_fetches_a_snapshot_that_decodes) {
  ASSERT_TRUE(client_ready_) << client_why_;
  std::string jpg = root_ + "/node-snapshot.jpg";
  std::string out, decoded;
  // The first picture comes a while after start-up; until then the box says 503.
  for (int attempt = 0; attempt < 20 && decoded.find("codec_name=mjpeg") == std::string::npos; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    out = run_node_onvif_client(url("/onvif/device_service"), "", "", {"info", "snapshot:" + jpg});
    decoded.clear();
    run_and_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,height", "-of", "default=nw=1",
                     jpg},
                    decoded, 10);
  }
  EXPECT_NE(client_step_line(out, "init").find("\"Manufacturer\":\"tq\""), std::string::npos) << out;
  EXPECT_NE(client_step_line(out, "profiles").find("[\"XProfile0\"]"), std::string::npos) << out;
  std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0";
  EXPECT_NE(client_step_line(out, "stream_uri").find("\"value\":\"" + rtsp + "\""), std::string::npos) << out;
  EXPECT_NE(client_step_line(out, "snapshot_uri").find(url("/vi_preview.jpg")), std::string::npos) << out;
  EXPECT_NE(client_step_line(out, "snapshot").find("\"type\":\"image/jpeg\""), std::string::npos) << out;
  EXPECT_NE(decoded.find("codec_name=mjpeg"), std::string::npos) << decoded << out;
  EXPECT_NE(decoded.find("height=360"), std::string::npos) << decoded;
}

// node-onvif logs in with its UsernameToken and writes tds: and tt: prefixes:
// the clock and the scopes really change, and only with the login.
TEST_F(onvif_box, node_onvif_sets_clock_and_scopes_with_its_token) {
  ASSERT_TRUE(client_ready_) << client_why_;
  const std::string date_command = "date -u -s 2032.07.08-09:10:11";
  std::string anonymous = run_node_onvif_client(url("/onvif/device_service"), "", "", {"set_time", "set_scopes"});
  EXPECT_NE(client_step_line(anonymous, "set_time").find("Sender not authorized"), std::string::npos) << anonymous;
  EXPECT_NE(client_step_line(anonymous, "set_scopes").find("Sender not authorized"), std::string::npos)
      << anonymous;
  EXPECT_EQ(journal().find(date_command), std::string::npos);

  std::string admin = run_node_onvif_client(url("/onvif/device_service"), "admin", "pw", {"set_time", "set_scopes"});
  EXPECT_NE(client_step_line(admin, "set_time").find("\"error\":null"), std::string::npos) << admin;
  EXPECT_NE(journal().find(date_command), std::string::npos) << journal();
  std::string scopes = client_step_line(admin, "set_scopes");
  EXPECT_NE(scopes.find("\"error\":null"), std::string::npos) << admin;
  EXPECT_NE(scopes.find("onvif://www.onvif.org/name/studio8"), std::string::npos) << admin;
  EXPECT_NE(read_whole_file(root_ + "/box/box.ini").find("hostname:studio8"), std::string::npos);
}

// SetScopes takes the name from a standard name scope, as the onvif and
// node-onvif clients send it and GetScopes announces it (percent-decoded),
// and still from the box's "name:" form; either goes through the host-name
// rule.
TEST_F(onvif_box, standard_name_scopes_set_the_host_name) {
  ASSERT_TRUE(client_ready_) << client_why_;
  std::string agsh = run_onvif_client("127.0.0.1", http_, "admin", "pw", {"set_name_scope"});
  EXPECT_NE(client_step_line(agsh, "set_name_scope").find("onvif://www.onvif.org/name/studioA"), std::string::npos)
      << agsh;
  EXPECT_NE(read_whole_file(root_ + "/box/box.ini").find("hostname:studioA"), std::string::npos);
  std::string node = run_node_onvif_client(url("/onvif/device_service"), "admin", "pw", {"set_name_scope"});
  EXPECT_NE(client_step_line(node, "set_name_scope").find("onvif://www.onvif.org/name/studioB"), std::string::npos)
      << node;
  EXPECT_NE(read_whole_file(root_ + "/box/box.ini").find("hostname:studioB"), std::string::npos);

  auto set_scopes = [](const std::string& scopes) {
    return soap_envelope("<tds:SetScopes>" + scopes + "</tds:SetScopes>", "admin", "pw");
  };
  struct row {
    std::string scopes;
    int status;
    const char* stored;  // nullptr: the host name stays
  } rows[] = {
      {"<tds:Scopes>onvif://www.onvif.org/name/studio%2DC</tds:Scopes>", 200, "studio-C"},
      {"<tds:Scopes>onvif://www.onvif.org/location/city/x</tds:Scopes><tds:Scopes>onvif://www.onvif.org/name/"
       "studioD</tds:Scopes>",
       200, "studioD"},
      {"<tds:Scopes>x name:studioE</tds:Scopes>", 200, "studioE"},
      {"<tds:Scopes>onvif://www.onvif.org/name/a%3Breboot</tds:Scopes>", 400, nullptr},
      {"<tds:Scopes>onvif://www.onvif.org/name/two%20words</tds:Scopes>", 400, nullptr},
      {"<tds:Scopes>onvif://www.onvif.org/name/</tds:Scopes>", 200, nullptr},
  };
  for (const row& r : rows) {
    std::string before = read_whole_file(root_ + "/box/box.ini");
    post_result got = post("/onvif/device_service", set_scopes(r.scopes));
    EXPECT_EQ(got.status, r.status) << r.scopes << "\n" << got.body;
    if (r.stored) {
      EXPECT_NE(read_whole_file(root_ + "/box/box.ini").find(std::string("\nhostname:") + r.stored + "\n"),
                std::string::npos)
          << r.scopes;
    } else {
      EXPECT_EQ(read_whole_file(root_ + "/box/box.ini"), before) << r.scopes;
    }
    if (r.status == 400) {
      EXPECT_NE(got.body.find("ter:InvalidArgVal"), std::string::npos) << got.body;
    }
  }
  EXPECT_EQ(journal().find("reboot"), std::string::npos);
}

// The imaging service the box announces answers in SOAP: the operations it
// does not offer get a fault naming them. GetUsers names the configured web
// user to all three clients with the login, and to no one without it, though
// the ONVIF login is off.
TEST_F(onvif_box, imaging_faults_name_the_action_and_users_name_the_configured_login) {
  ASSERT_TRUE(client_ready_) << client_why_;
  std::string agsh = run_onvif_client("127.0.0.1", http_, "admin", "pw", {"imaging", "users"});
  EXPECT_NE(client_step_line(agsh, "imaging_xaddr").find(url("/onvif/imaging")), std::string::npos) << agsh;
  EXPECT_NE(client_step_line(agsh, "imaging_settings").find("The action GetImagingSettings is not supported"),
            std::string::npos)
      << agsh;
  EXPECT_NE(client_step_line(agsh, "imaging_options").find("The action GetOptions is not supported"),
            std::string::npos)
      << agsh;
  EXPECT_NE(client_step_line(agsh, "users").find("\"username\":\"admin\""), std::string::npos) << agsh;
  std::string node = run_node_onvif_client(url("/onvif/device_service"), "admin", "pw", {"users"});
  EXPECT_NE(client_step_line(node, "users").find("\\\"Username\\\":\\\"admin\\\""), std::string::npos) << node;
  std::string nvt = run_onvif_nvt_client("127.0.0.1", http_, "admin", "pw", {"users"});
  EXPECT_NE(client_step_line(nvt, "users").find("\\\"Username\\\":\\\"admin\\\""), std::string::npos) << nvt;
  EXPECT_EQ(client_step_line(agsh + node + nvt, "users").find("qorbu"), std::string::npos);
  std::string anonymous_node = run_node_onvif_client(url("/onvif/device_service"), "", "", {"users"});
  EXPECT_NE(client_step_line(anonymous_node, "users"), "") << anonymous_node;
  EXPECT_EQ(client_step_line(anonymous_node, "users").find("admin"), std::string::npos) << anonymous_node;
  for (const char* path : {"/onvif/device_service", "/onvif/Media"}) {
    post_result anonymous = post(path, soap_envelope("<tds:GetUsers/>"));
    EXPECT_EQ(anonymous.status, 400) << path;
    EXPECT_NE(anonymous.body.find("ter:NotAuthorized"), std::string::npos) << path << anonymous.body;
    EXPECT_EQ(anonymous.body.find("admin"), std::string::npos) << path << anonymous.body;
  }

  for (const char* request : {"<timg:GetImagingSettings><timg:VideoSourceToken>VideoSourceToken</"
                              "timg:VideoSourceToken></timg:GetImagingSettings>",
                              "<timg:GetOptions/>", "<timg:GetStatus/>"}) {
    post_result got = post("/onvif/imaging", soap_envelope(request));
    EXPECT_EQ(got.status, 500) << request;
    EXPECT_TRUE(well_formed(got.body)) << got.body;
    EXPECT_NE(got.body.find("<SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value>"), std::string::npos)
        << got.body;
  }
  post_result move = post("/onvif/imaging", soap_envelope("<timg:GetMoveOptions/>"));
  EXPECT_EQ(move.status, 200);
  EXPECT_NE(move.body.find("<timg:GetMoveOptionsResponse>"), std::string::npos) << move.body;
}

// A captured token is refused however its nonce is spelt again.
TEST_F(onvif_box, a_token_played_back_with_its_nonce_spelt_another_way_is_refused) {
  std::string captured =
      soap_envelope("<tds:SetHostname><tds:Name>replay1</tds:Name></tds:SetHostname>", "admin", "pw");
  size_t at = captured.find("<wsse:Nonce>") + 12;
  ASSERT_EQ(captured.compare(at + 22, 2, "=="), 0) << captured;  // 16 bytes: 22 digits and "=="
  EXPECT_EQ(post("/onvif/device_service", captured).status, 200);
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t last = digits.find(captured[at + 21]);
  for (size_t low = 1; low < 16; ++low) {  // the four bits the last digit carries beyond the 16 bytes
    std::string spelt = captured;
    spelt[at + 21] = digits[(last & ~size_t(15)) | ((last + low) & 15)];
    post_result r = post("/onvif/device_service", spelt);
    EXPECT_EQ(r.status, 400) << spelt;
    EXPECT_NE(r.body.find("ter:NotAuthorized"), std::string::npos) << r.body;
  }
}

// SetHostname keeps only names the system settings page would keep, and
// says so with a fault.
TEST_F(onvif_box, set_hostname_refuses_what_no_host_name_may_hold) {
  std::string before = read_whole_file(root_ + "/box/box.ini");
  for (const std::string& name : {std::string("a;reboot"), std::string("$(id)"), std::string("x&quot;y'z"),
                                  std::string(300, 'a')}) {
    post_result r = post("/onvif/device_service",
                         soap_envelope("<tds:SetHostname><tds:Name>" + name + "</tds:Name></tds:SetHostname>",
                                       "admin", "pw"));
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_NE(r.body.find("ter:InvalidArgVal"), std::string::npos) << name << r.body;
    EXPECT_TRUE(well_formed(r.body));
  }
  EXPECT_EQ(read_whole_file(root_ + "/box/box.ini"), before);
}

// Every service address the box announces answers.
TEST_F(onvif_box, announced_service_addresses_answer) {
  for (const char* request : {"<tds:GetCapabilities/>", "<tds:GetServices/>"}) {
    std::string reply = post("/onvif/device_service", soap_envelope(request)).body;
    std::string base = url("/onvif/");
    size_t count = 0;
    for (size_t at = reply.find("XAddr>" + base); at != std::string::npos; at = reply.find("XAddr>" + base, at + 1)) {
      std::string path = reply.substr(at + 6 + base.size() - 7, reply.find('<', at) - at - 6 - base.size() + 7);
      post_result r = post(path, soap_envelope("<tds:GetDeviceInformation/>"));
      // The device service answers it; the others say in SOAP that it is not theirs.
      bool device = path == "/onvif/services";
      EXPECT_EQ(r.status, device ? 200 : 500) << request << " announces " << path;
      EXPECT_NE(r.body.find(device ? "<tds:Manufacturer>tq" : "ter:ActionNotSupported"), std::string::npos)
          << request << " announces " << path << "\n" << r.body;
      ++count;
    }
    EXPECT_GE(count, 2u) << reply;
    EXPECT_EQ(reply.find("DeviceIO"), std::string::npos) << reply;
  }
}

}  // namespace
