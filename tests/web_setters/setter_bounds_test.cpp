// The forms and bounds of stored values: stream paths that would take an API
// route or a page, addresses, names, PIDs, TRTC rooms and MACs, as the setters
// take or refuse them, and the API routes a stored stream path cannot open.
#include "tests/web_setters/setters_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

class setter_bounds : public setters_fixture {
 protected:
  curl_result request(const std::string& target) {
    if (target.rfind("POST ", 0) != 0) return curl(target);
    size_t blank = target.find(' ', 5);
    // The form goes through a file: one argument of a command line is at most 128 KiB.
    put_file("/form", target.substr(blank + 1));
    return curl(target.substr(5, blank - 5), {"--data-binary", "@" + real("/form")});
  }
};

void room_by_name(box_config&, group_config& g) {
  g.streams[0].trtc_publish_room_id = "4294975384";
  g.streams[0].trtc_publish_room_id_type = 1;
}

TEST_F(setter_bounds, values_of_the_wrong_form_or_size_are_refused_and_nothing_changes) {
  struct refused_case {
    std::string request;  // a GET target, or "POST <path> <body>"
    std::function<void(box_config&, group_config&)> setup = nullptr;
  };
  put_file("/tmp/web/main.js", "page script");
  const refused_case cases[] = {
      // Stream paths that would take an API route or a page's file.
      {"/set_output?output=0&http_ts_uri=/get_sys"},
      {"/set_output?output=1&http_flv_uri=/debug"},
      {"/set_output?output=0&http_hls_uri=up_progress"},
      {"/set_output?output=2&http_mjpg_uri=/set_sys"},
      {"/set_output?output=0&http_fmp4_uri=/main.js"},
      {"/set_output?output=0&http_ts_uri=/a%20b.ts"},
      {"/set_output?output=0&http_ts_uri=/x/../get_sys"},
      {"/set_output?output=0&rtsp_uri=/a%3Fb"},
      // Addresses where an address is meant.
      {"/set_output?output=0&multicast_ip=238.0.0.1;reboot"},
      {"/set_output?output=0&rtsp_multicast_ip=multicast"},
      {"/set_output?output=0&gb28181_server_addr=a%20b"},
      {"/set_output?output=0&rtmp_publish_uri=rtmp://h/live/a%20b"},
      // Names and texts beyond their bound.
      {"POST /set_output output=0&ts_service_name=" + std::string(500000, 'n')},
      {"/set_output?output=0&ts_service_provider=" + std::string(101, 'p')},
      {"/set_output?output=0&sap_name=a%01b"},
      {"POST /set_osd enc_chn=0&osd_chn=0&txt=" + std::string(1025, 't')},
      {"/set_osd?enc_chn=0&osd_chn=0&bmp=logo%20one.osd"},
      // A password longer than any stored text would fall back to the default at the next check.
      {"POST /set_sys old_password=pw&html_password=" + std::string(1025, 'w')},
      // PIDs out of 16-8190, the muxer's first PIDs out of 32-8186, and PIDs repeated.
      {"/set_output?output=0&ts_video_pid=8191"},
      {"/set_output?output=0&ts_audio_pid=15"},
      {"/set_output?output=0&ts_video_pid=-1"},
      {"/set_output?output=0&ts_pmt_start_pid=20"},
      {"/set_output?output=0&ts_start_pid=8187"},
      {"/set_output?output=0&ts_video_pid=200"},
      {"/set_output?output=0&ts_pmt_start_pid=100"},
      // Hosts, addresses and names of the wrong form or beyond any host name.
      {"/set_adv?ntp_server=pool.ntp.org;reboot"},
      {"/set_adv?frp_server_addr=a%20b"},
      {"/set_adv?remserial_remote_server=h$(id)"},
      {"/set_adv?mdns_name=n;reboot"},
      {"POST /set_adv ntp_server=" + std::string(1100, 'n')},
      {"/set_sys?mac=00:11:22:33:44:55;id"},
      {"/set_sys?ip=1.2.3.4;id"},
      {"/set_sys?ipv6=fd00::1;id"},
      {"POST /set_sys hostname=" + std::string(100000, 'h')},
      {"/set_output?output=0&unicast_ip=10.0.0.9;id"},
      // Numbers their users cannot work with.
      {"/set_output?output=0&venc_framerate=0"},
      {"/set_output?output=1&venc_framerate=4294967295"},
      {"/set_output?output=0&ts_muxrate=4294967295"},
      {"/set_output?output=0&venc_bitrate=-4294962296"},
      {"/set_input?vi_cap_framerate=1"},
      {"/set_adv?udp_private_package_size=0"},
      {"/set_adv?slice_split_number=4294967295"},
      {"/set_adv?sar_width=0&sar_present=1"},
      {"/set_adv?sar_height=65536"},
      // A numeric room beyond 32 bits, however the request makes it one.
      {"/set_output?output=0&trtc_publish_room_id=4294975384&trtc_publish_room_id_type=0"},
      {"/set_output?output=0&trtc_publish_room_id_type=0", room_by_name},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    reset_record();
    if (c.setup) with_record(c.setup);
    save_now();
    const std::string file_before = ini_text();
    const std::string record_before = record_text();
    curl_result r = request(c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "failed");
    EXPECT_TRUE(ini_text() == file_before) << "nothing saved";
    EXPECT_TRUE(record_text() == record_before) << "the running configuration is unchanged";
  }
  // No refused path opened its route.
  EXPECT_EQ(curl("/get_sys", {}, false).status, 401);
  EXPECT_EQ(curl("/debug", {}, false).status, 401);
}

TEST_F(setter_bounds, values_inside_their_bounds_are_stored) {
  struct stored_case {
    std::string request;
    std::vector<std::pair<std::string, std::string>> saved;
    std::function<void(box_config&, group_config&)> setup = nullptr;
  };
  const std::string name100(100, 'n');
  const stored_case cases[] = {
      {"/set_output?output=0&http_ts_uri=/live/cam-1.ts", {{"g0_s0_http_ts_uri", "/live/cam-1.ts"}}},
      {"/set_output?output=1&http_flv_uri=get_sys.flv", {{"g0_s1_http_flv_uri", "/get_sys.flv"}}},
      {"/set_output?output=0&multicast_ip=239.1.2.3", {{"g0_s0_multicast_ip", "239.1.2.3"}}},
      {"/set_output?output=0&ts_service_name=" + name100 + "&ts_service_provider=Caf%C3%A9%20TV",
       {{"g0_s0_venc_ts_service_name", name100}, {"g0_s0_venc_ts_service_provider", "Caf\xC3\xA9 TV"}}},
      {"/set_output?output=0&ts_video_pid=8190&ts_audio_pid=16",
       {{"g0_s0_ts_video_pid", "8190"}, {"g0_s0_ts_audio_pid", "16"}}},
      // Swapped in one request: apart once both are taken.
      {"/set_output?output=0&ts_video_pid=200&ts_audio_pid=100",
       {{"g0_s0_ts_video_pid", "200"}, {"g0_s0_ts_audio_pid", "100"}}},
      {"/set_output?output=0&trtc_publish_room_id=4294967295&trtc_publish_room_id_type=0",
       {{"g0_s0_trtc_publish_room_id", "4294967295"}, {"g0_s0_trtc_publish_room_id_type", "0"}}},
      {"/set_output?output=0&trtc_publish_room_id=4294975384",
       {{"g0_s0_trtc_publish_room_id", "4294975384"}, {"g0_s0_trtc_publish_room_id_type", "1"}}},
      {"/set_output?output=0&trtc_publish_room_id_type=1", {{"g0_s0_trtc_publish_room_id_type", "1"}}, room_by_name},
      // Numbers at the ends of what their users work with.
      {"/set_output?output=0&venc_framerate=120&ts_muxrate=100000",
       {{"g0_s0_venc_prefer_framerate", "120"}, {"g0_s0_venc_ts_muxrate", "100000"}}},
      {"/set_output?output=1&venc_framerate=6000000&ts_muxrate=0",
       {{"g0_s1_venc_prefer_framerate", "6000000"}, {"g0_s1_venc_ts_muxrate", "0"}}},
      {"/set_input?vi_cap_framerate=20", {{"g0_vi_cap_framerate", "20"}}},
      {"/set_adv?udp_private_package_size=65483&slice_split_number=255&sar_width=1&sar_height=65535",
       {{"udp_private_package_size", "65483"}, {"slice_split_number", "255"}, {"sar_width", "1"},
        {"sar_height", "65535"}}},
      {"/set_adv?ntp_server=time.example.org&frp_server_addr=10.0.0.7&mdns_name=Encoder.local",
       {{"ntp_server", "time.example.org"}, {"frp_server_addr", "10.0.0.7"}}},
      {"POST /set_sys ip=10.0.0.2&mac=00:11:22:33:44:55&hostname=" + std::string(127, 'h'),
       {{"ip", "10.0.0.2"}, {"mac", "00:11:22:33:44:55"}, {"hostname", std::string(63, 'h')}}},
      // A page's empty fields leave their values alone, and the rest is taken.
      {"POST /set_output output=0&unicast_ip=&venc_gop=&venc_framerate=&venc_bitrate=5000",
       {{"g0_s0_unicast_ip", ""}, {"g0_s0_venc_gop", "30"}, {"g0_s0_venc_prefer_framerate", "3000000"},
        {"g0_s0_venc_bitrate", "5000"}}},
      {"POST /set_sys ip=&gateway=&hostname=Studio", {{"ip", "192.168.1.168"}, {"hostname", "Studio"}}},
  };
  for (const stored_case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    reset_record();
    if (c.setup) with_record(c.setup);
    EXPECT_EQ(request(c.request).body, "succeed");
    for (const auto& [key, value] : c.saved) EXPECT_EQ(ini(key), value) << key;
  }
}

// A number beyond its type is never cut into another value: the request is
// refused and nothing of it is taken.
TEST_F(setter_bounds, numbers_beyond_their_type_do_not_wrap_into_other_values) {
  const std::string cases[] = {
      // 2^32 + 300 would be PID 300; 2^32 would make the room numeric.
      "/set_output?output=0&venc_gop=12&ts_video_pid=4294967596",
      "/set_output?output=0&venc_gop=12&trtc_publish_room_id_type=4294967296",
      "/set_output?output=0&venc_gop=12&multicast_port=4294968296",
      // A negative number for an unsigned one would wrap to 5000.
      "/set_output?output=0&venc_gop=12&venc_bitrate=-4294962296",
      "/set_adv?ts_once=-4294967295&ts_muxer=0",
  };
  for (const std::string& target : cases) {
    SCOPED_TRACE(target);
    reset_record();
    with_record(room_by_name);
    save_now();
    const std::string file_before = ini_text();
    const std::string record_before = record_text();
    EXPECT_EQ(curl(target).body, "failed");
    EXPECT_TRUE(ini_text() == file_before) << "nothing saved";
    EXPECT_TRUE(record_text() == record_before) << "the running configuration is unchanged";
  }
}

// One number rule for the setters and box.ini: a value is a number only when
// the whole text is one. A setter refuses any other text and changes nothing;
// box.ini loading leaves the key as it was and says so.
TEST_F(setter_bounds, a_number_is_a_whole_text_for_the_setters_and_for_box_ini) {
  struct number_case {
    const char* route;
    const char* param;
    const char* key;   // its box.ini key
    const char* text;  // as sent, URL-encoded
  };
  const number_case cases[] = {
      {"/set_adv", "csc_luminance", "csc_luminance", "abc"},
      {"/set_adv", "csc_luminance", "csc_luminance", "12abc"},
      {"/set_adv", "csc_luminance", "csc_luminance", "0x40"},
      {"/set_output", "ts_muxrate", "g0_s0_venc_ts_muxrate", "abc"},
      {"/set_output", "ts_muxrate", "g0_s0_venc_ts_muxrate", "7x"},
      {"/set_output", "venc_framerate", "g0_s0_venc_prefer_framerate", "30x"},
      {"/set_output", "venc_framerate", "g0_s0_venc_prefer_framerate", "1e2"},
      {"/set_output", "venc_bitrate", "g0_s0_venc_bitrate", "5000k"},
      {"/set_adv", "onvif_enable", "onvif_enable", "yes"},
      {"/set_osd", "alpha", "g0_s0_osd0_alpha", "50%25"},
      {"/set_sys", "udp_ttl", "udp_ttl", "%205"},
      {"/set_sys", "eth_speed", "eth_speed", "100%20"},
      {"/set_adv", "time_zone", "time_zone", "--5"},
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(std::string(c.param) + "=" + c.text);
    reset_record();
    save_now();
    const std::string file_before = ini_text();
    const std::string record_before = record_text();
    EXPECT_EQ(curl(std::string(c.route) + "?" + c.param + "=" + c.text).body, "failed");
    EXPECT_TRUE(ini_text() == file_before) << "nothing saved";
    EXPECT_TRUE(record_text() == record_before) << "the running configuration is unchanged";

    // The same text in box.ini.
    std::string text;
    for (const char* p = c.text; *p; ++p) {
      if (*p == '%') {
        text += char(std::stoi(std::string(p + 1, 2), nullptr, 16));
        p += 2;
      } else {
        text += *p;
      }
    }
    put_file("/box/box.ini", std::string(c.key) + ":" + text + "\n");
    testing::internal::CaptureStdout();
    config_read_file("/box/box.ini");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(record_text() == record_before) << "box.ini changed nothing";
    EXPECT_NE(log.find(std::string("value of ") + c.key + " is not a number of its type"), std::string::npos) << log;
  }
  // Parameters a setter reads for its own steps follow the same rule.
  for (const char* target : {"/set_output?aenc_codec=4x&aenc_bitrate=64000", "/set_output?aenc_codec=4&aenc_bitrate=64k",
                             "/set_adv?ntp_server=time.example.org&ntp_enable=yes", "/set_output?output=1x&venc_gop=12",
                             "/set_osd?enc_chn=0&osd_chn=one&enable=1"}) {
    SCOPED_TRACE(target);
    reset_record();
    const std::string record_before = record_text();
    EXPECT_EQ(curl(target).body, "failed");
    EXPECT_TRUE(record_text() == record_before) << "the running configuration is unchanged";
    EXPECT_EQ(ini_text(), "") << "nothing saved";
  }
}

TEST_F(setter_bounds, a_mac_is_stored_with_colons_whatever_separates_its_pairs) {
  struct mac_case {
    std::string sent;
    std::string stored;  // "" when the MAC stays as it was
  };
  const mac_case cases[] = {
      {"00-11-22-33-44-55", "00:11:22:33:44:55"}, {"00/11/22/aa/BB/55", "00:11:22:aa:BB:55"},
      {"00%2011%2022%2033%2044%2055", "00:11:22:33:44:55"}, {"00-11:22/33%2044-5f", "00:11:22:33:44:5f"},
      {"00:11:22:33:44:55", "00:11:22:33:44:55"},
      {"00-11-22-33-44", ""}, {"00-11-22-33-44-5g", ""}, {"0011.2233.4455", ""}, {"00--11-22-33-44-55", ""},
  };
  for (const mac_case& c : cases) {
    SCOPED_TRACE(c.sent);
    reset_record();
    std::string before;
    with_record([&](box_config& b, group_config&) { before = b.mac; });
    curl_result r = curl("/set_sys?mtu_size=1400&mac=" + c.sent);
    // Not a MAC: the request is refused as a whole.
    EXPECT_EQ(r.body, c.stored.empty() ? "failed" : "succeed");
    if (!c.stored.empty()) {
      EXPECT_EQ(ini("mac"), c.stored);
    }
    EXPECT_EQ(element("/get_sys", "mac"), c.stored.empty() ? before : c.stored);
    EXPECT_EQ(element("/get_sys", "mtu_size"), c.stored.empty() ? "1500" : "1400");
  }
}

TEST_F(setter_bounds, a_stream_path_on_an_api_route_never_opens_the_route) {
  // A record that holds such paths (as a box.ini from before this check
  // could): the API keeps its handler and its login.
  manager.reset();
  with_record([](box_config&, group_config& g) {
    g.streams[0].http_ts_enable = 1;
    g.streams[0].http_ts_uri = "/get_sys";
    g.streams[1].http_flv_enable = 1;
    g.streams[1].http_flv_uri = "/debug";
    g.streams[0].http_hls_enable = 1;
    g.streams[0].http_hls_uri = "/get_output";
  });
  manager = std::make_unique<web_manager>();
  ASSERT_EQ(manager->start(unsigned(port), 0, 0, 0), 0);
  for (const char* path : {"/get_sys", "/debug", "/get_output"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(curl(path, {}, false).status, 401);
  }
  curl_result sys = curl("/get_sys");
  EXPECT_EQ(sys.status, 200);
  EXPECT_NE(sys.body.find("<mac>"), std::string::npos) << "the API answers, not a stream";
}

}  // namespace
