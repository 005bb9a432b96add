// The /get_status document over curl: well-formed for every shape of the
// record, each section holding what the record and the device hooks say, and
// reading it never changes the configuration.
#include "capture/no_signal.h"
#include "core/file_util.h"
#include "outputs/record/record_status.h"
#include "platform/paths.h"
#include "servers/device_queries.h"
#include "tests/web_ops/ops_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

class status_document : public ops_fixture {
 protected:
  void SetUp() override {
    ops_fixture::SetUp();
    config_lock guard(config_mutex());
    box_config& box = box_cfg();
    box.ip = "192.0.2.10";
    box.dhcp_enable = 0;
    record_state().disk_present = 0;
    box.g4_dev_exist = 0;
    box.wifi_dev_exist = 0;
    box.rtp_multicast = 0;
    box.udp_private_prefix = "ptl";
    group_config& g = group_cfg();
    g.vi_rotate = 0;
    g.gb28181_enable = 0;
    for (stream_config& s : g.streams) s = stream_config{};
    no_signal_reset(0);
  }
  void TearDown() override {
    no_signal_reset(0);
    ops_fixture::TearDown();
  }

  // The text between "<name>" (or "<name id='0'>") and its closing tag.
  static std::string section(const std::string& doc, const std::string& open, const std::string& close) {
    size_t a = doc.find(open);
    if (a == std::string::npos) return "";
    size_t b = doc.find(close, a);
    return b == std::string::npos ? "" : doc.substr(a + open.size(), b - a - open.size());
  }
};

struct shape {
  const char* name;
  std::function<void()> set;
  const char* open;   // section opening line
  const char* close;  // its closing line
  std::vector<const char*> present;
  std::vector<const char*> absent;
};

TEST_F(status_document, sections_follow_the_record_and_the_device_hooks) {
  server_device_hooks hooks;
  hooks.get_g4_status = [](g4_status_view& v) {
    v.mode = "LTE";
    v.signal = 27;
    v.dial_state = 1;
    v.online_seconds = 3600;
    v.last_error = 0;
  };
  hooks.get_g4_imei = [] { return std::string("861234567890123"); };
  hooks.get_if_traffic_kb = [](const std::string& ifname, uint64_t& rx, uint64_t& tx) {
    rx = ifname == "usb0" ? 1500 : 0;
    tx = ifname == "usb0" ? 700 : 0;
  };
  hooks.get_g4_lease_ip = [] { return std::string("10.64.1.2"); };
  hooks.get_g4_lease_gateway = [] { return std::string("10.64.1.1"); };
  hooks.get_wifi_status = [](wifi_status_view& v) { v = {"COMPLETED", "cafe<&>", "192.168.5.9", "2437", "-51"}; };
  hooks.get_ping_status = [] { return 3; };
  hooks.get_video_online = [] { return false; };
  hooks.get_audio_online = [] { return true; };
  install_server_device_hooks(hooks);

  std::vector<shape> shapes = {
      {"no disk", [] {}, "<disk>\r\n", "</disk>", {"<exist>0</exist>", "<unformat>"}, {"<full>", "<samba_server>"}},
      {"disk", [] { record_state().disk_present = 1; record_state().recording = 1; }, "<disk>\r\n", "</disk>",
       {"<exist>1</exist>", "<recording>1</recording>", "<samba_server>\\\\192.0.2.10\\encoder\\</samba_server>"},
       {}},
      {"no dhcp", [] {}, "<lan_dhcp>\r\n", "</lan_dhcp>", {"<enable>0</enable>"}, {"<ip>"}},
      {"dhcp without lease", [] { box_cfg().dhcp_enable = 1; }, "<lan_dhcp>\r\n", "</lan_dhcp>",
       {"<enable>1</enable>", "<ip></ip>", "<mask></mask>", "<route></route>"}, {}},
      {"no 4G", [] {}, "<g4>\r\n", "</g4>", {"<dev_exist>0</dev_exist>"}, {"<imei>"}},
      {"4G", [] { box_cfg().g4_dev_exist = 1; box_cfg().g4_enable = 1; }, "<g4>\r\n", "</g4>",
       {"<imei>861234567890123</imei>", "<mode>LTE</mode>", "<strength>27</strength>", "<status>1</status>",
        "<online_time>3600</online_time>", "<in_kbyte>1500</in_kbyte>", "<out_kbyte>700</out_kbyte>",
        "<gateway>10.64.1.1</gateway>", "<ip>10.64.1.2</ip>"},
       {}},
      {"Wi-Fi station", [] { box_cfg().wifi_dev_exist = 1; box_cfg().wifi_ap_mode = 0; }, "<wifi>\r\n", "</wifi>",
       {"<ap_mode>0</ap_mode>", "<state>COMPLETED</state>", "<ssid>cafe&lt;&amp;&gt;</ssid>", "<level>-51</level>"},
       {"<hw_mode>"}},
      {"Wi-Fi access point",
       [] {
         box_cfg().wifi_dev_exist = 1;
         box_cfg().wifi_ap_mode = 1;
         box_cfg().wifi_hostap_essid = "box-ap";
       },
       "<wifi>\r\n", "</wifi>", {"<ap_mode>1</ap_mode>", "<ssid>box-ap</ssid>", "<hw_mode>"}, {"<state>"}},
      {"embedded audio, video offline", [] { group_cfg().aenc_input = 0; }, "<ai id='0'>\r\n", "</ai>",
       {"<audio_ok>0</audio_ok>"}, {}},
      {"analog audio, video offline", [] { group_cfg().aenc_input = 1; }, "<ai id='0'>\r\n", "</ai>",
       {"<audio_ok>1</audio_ok>"}, {}},
      {"stream without outputs", [] { group_cfg().streams[2].venc_width = 1920; }, "<venc id='2'>\r\n", "</venc>",
       {"<no_use>0</no_use>", "<width>1920</width>"}, {"_url0>"}},
      {"rotated stream",
       [] {
         group_cfg().vi_rotate = 1;
         group_cfg().streams[1].venc_width = 1920;
         group_cfg().streams[1].venc_height = 1080;
       },
       "<venc id='1'>\r\n", "</venc>", {"<width>1080</width>", "<height>1920</height>"}, {}},
      {"mux rate over bit rate",
       [] {
         group_cfg().streams[0].venc_bitrate = 4000;
         group_cfg().streams[0].venc_ts_muxrate = 6000;
       },
       "<venc id='0'>\r\n", "</venc>", {"<bitrate>6000</bitrate>"}, {}},
      {"outputs",
       [] {
         stream_config& s = group_cfg().streams[3];
         s.http_ts_enable = 1;
         s.http_ts_uri = "/3.ts?a=1&b=2";
         s.rtsp_enable = 1;
         s.rtsp_uri = "/3";
         s.rtmp_enable = 1;
         s.rtmp_uri = "/3";
         s.multicast_enable = 1;
         s.multicast_ip = "239.1.1.3";
         s.multicast_port = 1234;
         box_cfg().rtp_multicast = 2;
       },
       "<venc id='3'>\r\n", "</venc>",
       {"<ts_url0>http://192.0.2.10/3.ts?a=1&amp;b=2</ts_url0>", "<rtsp_url0>rtsp://192.0.2.10/3</rtsp_url0>",
        "<rtmp_url0>rtmp://192.0.2.10/live/3</rtmp_url0>", "<multicast_url0>ptl://@239.1.1.3:1234</multicast_url0>"},
       {"<flv_url0>"}},
      {"pushed-to URLs show no secrets",
       [] {
         stream_config& s = group_cfg().streams[5];
         s.rtmp_publish_enable = 1;
         s.rtmp_publish_uri = "rtmp://pushuser:RtmpPw5@198.51.100.7/live/RtmpKey5";
         s.srt_enable = 1;
         s.srt_listener_uri = "srt://:9000?passphrase=SrtListenPass5&latency=200";
         s.srt_publish_enable = 1;
         s.srt_publish_uri = "srt://198.51.100.8:9001?passphrase=SrtPublishPass5";
         s.hls_publish_enable = 1;
         s.hls_publish_uri = "https://hlsuser:HlsPw5@198.51.100.9/up/";
       },
       "<venc id='5'>\r\n", "</venc>",
       {"<rtmp_publish_url>rtmp://pushuser:***@198.51.100.7/live/***</rtmp_publish_url>",
        "<srt_url0>srt://:9000?passphrase=***&amp;latency=200</srt_url0>",
        "<srt_publish_url0>srt://198.51.100.8:9001?passphrase=***</srt_publish_url0>",
        "<hls_publish_url0>https://hlsuser:***@198.51.100.9/up/</hls_publish_url0>"},
       {"RtmpPw5", "RtmpKey5", "SrtListenPass5", "SrtPublishPass5", "HlsPw5"}},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.name);
    // The server's threads read the record: it changes while the server is down.
    box_config saved_box;
    group_config saved_group;
    {
      config_lock guard(config_mutex());
      saved_box = box_cfg();
      saved_group = group_cfg();
      s.set();
    }
    start();
    curl_result r = get("/get_status");
    manager.reset();
    {
      config_lock guard(config_mutex());
      box_cfg() = saved_box;
      group_cfg() = saved_group;
    }
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(xml_well_formed(r.body)) << r.body;
    std::string part = section(r.body, s.open, s.close);
    ASSERT_FALSE(part.empty()) << r.body;
    for (const char* text : s.present) EXPECT_NE(part.find(text), std::string::npos) << text << "\n" << part;
    for (const char* text : s.absent) EXPECT_EQ(part.find(text), std::string::npos) << text << "\n" << part;
  }
  start();
  std::string doc = get("/get_status").body;
  EXPECT_NE(doc.find("<net_status>3</net_status>"), std::string::npos);
  for (int i = 0; i < 9; ++i)
    EXPECT_NE(doc.find("<venc id='" + std::to_string(i) + "'>"), std::string::npos) << i;
  for (const char* tail : {"<hls_cache>", "<hls_mp4_cache>", "<stream_speeds>", "<rtmp_push_speeds>",
                           "<srt_push_speeds>", "<hls_push_speeds>", "<trtc_status>", "<user>", "<web>1</web>"})
    EXPECT_NE(doc.find(tail), std::string::npos) << tail;
}

TEST_F(status_document, no_signal_reads_zero_without_touching_the_configuration) {
  {
    config_lock guard(config_mutex());
    group_cfg().vi_cap_framerate = 60;
    group_cfg().streams[0].venc_framerate = 30;
  }
  start();
  std::string live = get("/get_status").body;
  EXPECT_NE(live.find("<framerate>60</framerate>"), std::string::npos);
  EXPECT_NE(live.find("<efr>0</efr>"), std::string::npos);

  no_signal_reset(1);
  std::string blank = section(get("/get_status").body, "<vi id='0'>\r\n", "<venc id='0'>");
  EXPECT_NE(blank.find("<efr>1</efr>"), std::string::npos) << blank;
  EXPECT_NE(blank.find("<framerate>0</framerate>"), std::string::npos) << blank;
  EXPECT_NE(blank.find("<int_cnt>0</int_cnt>"), std::string::npos) << blank;
  // The record keeps the input's rate, and nothing was saved.
  {
    config_lock guard(config_mutex());
    EXPECT_EQ(group_cfg().vi_cap_framerate, 60u);
  }
  EXPECT_FALSE(box_file_exists("/box/box.ini"));
  no_signal_reset(0);
  EXPECT_NE(get("/get_status").body.find("<framerate>60</framerate>"), std::string::npos);
}

}  // namespace
