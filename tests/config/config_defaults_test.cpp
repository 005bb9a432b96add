// Defaults of the record and the identity derived from the device identifier.
#include "tests/config/config_test_support.h"

namespace {

using defaults = config_fixture;

// The body never calls config_set_defaults itself, so these values are the ones the fixture has
// put into the record before the test starts.
TEST_F(defaults, streams_start_with_their_outputs_and_sizes) {
  const auto& g = group_cfg();
  const auto& s0 = g.streams[0];
  EXPECT_EQ(s0.venc_codec, 265u);
  EXPECT_EQ(s0.venc_width, 1920u);
  EXPECT_EQ(s0.venc_height, 1080u);
  EXPECT_EQ(s0.http_ts_uri, "/0.ts");
  EXPECT_EQ(s0.rtsp_uri, "/0");
  EXPECT_EQ(s0.http_private_uri, "/0.pte");
  for (uint32_t on : {s0.http_ts_enable, s0.rtsp_enable, s0.http_private_enable, s0.http_jpg_enable,
                      s0.http_mjpg_enable, s0.http_flv_enable, s0.http_fmp4_enable})
    EXPECT_EQ(on, 1u);

  const auto& s1 = g.streams[1];
  EXPECT_EQ(s1.venc_codec, 96u);
  EXPECT_EQ(s1.venc_prefer_width, 1280u);
  EXPECT_EQ(s1.venc_prefer_height, 720u);
  // The flags are summed to check several at once: with flags of 0 or 1, a sum of 4 means that the
  // four outputs are on, and the sum of 0 below means that the other three are off.
  EXPECT_EQ(s1.http_flv_enable + s1.http_fmp4_enable + s1.http_jpg_enable + s1.http_mjpg_enable, 4u);
  EXPECT_EQ(s1.http_ts_enable + s1.rtsp_enable + s1.http_private_enable, 0u);

  for (int s = 2; s < 9; ++s) {
    const auto& st = g.streams[s];
    SCOPED_TRACE(s);
    // The default codec alternates with the stream number: stream 2 gets 265, stream 3 gets 96,
    // stream 4 gets 265 again.
    EXPECT_EQ(st.venc_codec, s % 2 ? 96u : 265u);
    EXPECT_EQ(st.venc_width, 640u);
    EXPECT_EQ(st.venc_height, 360u);
    EXPECT_EQ(st.http_jpg_enable + st.http_mjpg_enable, 2u);
    EXPECT_EQ(st.http_ts_enable + st.http_flv_enable + st.http_fmp4_enable + st.rtsp_enable, 0u);
    EXPECT_EQ(st.venc_width_height_same_as_input, 0u);
  }

  // Stream 5 shows the defaults that carry the stream number: port 9005, /live/5, GROUP0_STREAM5
  // and /5_mp4.m3u8.
  const auto& s5 = g.streams[5];
  EXPECT_EQ(s5.multicast_port, 1239u);
  EXPECT_EQ(s5.rtsp_multicast_port, 1254u);
  EXPECT_EQ(s5.srt_port, 9005u);
  EXPECT_EQ(s5.srt_publish_uri, "srt://192.168.1.169:9005");
  EXPECT_EQ(s5.rtmp_publish_uri, "rtmp://192.168.1.169/live/5");
  EXPECT_EQ(s5.sap_name, "GROUP0_STREAM5");
  EXPECT_EQ(s5.http_hls_fmp4_uri, "/5_mp4.m3u8");

  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(g.streams[7].osd[a].x, 10);
    // Overlays are stacked 52 apart from a top offset of 10, so the four y values are 10, 62, 114
    // and 166.
    EXPECT_EQ(g.streams[7].osd[a].y, 10 + 52 * a);
    EXPECT_EQ(g.streams[7].osd[a].bcolor, 16777215u);
    EXPECT_EQ(g.streams[7].osd[a].bmp, "logo1.osd");
  }
}

TEST_F(defaults, box_values_of_every_kind) {
  const auto& b = box_cfg();
  EXPECT_EQ(b.ip, "192.168.1.168");
  EXPECT_EQ(b.html_username, b.html_password);
  EXPECT_EQ(b.vo_intf_sync, -1);
  EXPECT_EQ(b.remserial_server_mode, -1);
  // This is 20 * 1024 * 1024.
  EXPECT_EQ(b.udp_sock_buf_size, 20971520u);
  EXPECT_EQ(b.wifi_profiles[2].ip, "192.168.0.168");
  EXPECT_EQ(b.wifi_profiles[2].dhcp_enable, 1u);
  EXPECT_EQ(b.time_zone, 8);
  EXPECT_EQ(group_cfg().gb28181_user_pwd, "90537194");
  EXPECT_EQ(b.wifi_ifname, "wlan0");
  EXPECT_EQ(b.g4_ifname, "usb0");
}

// A row pairs the eight identifier bytes with the number, MAC and two names that must come out of
// them. When available is false, the bytes are not used.
struct identity_case {
  const char* name;
  bool available;
  uint8_t id[8];
  uint32_t device_number;
  const char* mac;
  const char* hostname;
  const char* essid;
};

TEST_F(defaults, identity_follows_the_device_identifier) {
  // The last two bytes form the number, high byte first: 0x00, 0x9A gives 154. The MAC is 00
  // followed by bytes 3 to 7, where a zero byte is replaced by 1 and its index: in the first row
  // byte 4 becomes 14 and byte 6 becomes 16. A number of 0 leaves the names without a suffix. With
  // no identifier, a fixed MAC is used.
  const identity_case cases[] = {
      {"mixed zero bytes", true, {1, 2, 3, 0x34, 0x00, 0x56, 0x00, 0x9A}, 154, "00:34:14:56:16:9A", "Encoder_154",
       "AP_Encoder_154"},
      {"last two zero", true, {9, 9, 9, 0xAB, 0xCD, 0xEF, 0, 0}, 0, "00:AB:CD:EF:16:17", "Encoder", "AP_Encoder"},
      {"large number", true, {0, 0, 0, 1, 2, 3, 0xFF, 0xFF}, 65535, "00:01:02:03:FF:FF", "Encoder_65535",
       "AP_Encoder_65535"},
      {"unavailable", false, {}, 0, "00:08:08:0a:1b:66", "Encoder", "AP_Encoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the number of the previous row, so that the last row's expected 0 is not judged
    // against a leftover 65535.
    box_cfg().device_number = 0;
    use_device(c.available ? c.id : nullptr);
    // Must follow use_device, because the identity is derived while the defaults are being set.
    config_set_defaults();
    EXPECT_EQ(box_cfg().device_number, c.device_number);
    EXPECT_EQ(box_cfg().mac, c.mac);
    EXPECT_EQ(box_cfg().hostname, c.hostname);
    EXPECT_EQ(box_cfg().wifi_hostap_essid, c.essid);
  }
}

// The first half relies on a fixture with neither a wlan0 address nor a USB serial device. The
// second half supplies both and sets the defaults again.
TEST_F(defaults, wifi_and_4g_presence_choose_their_enables) {
  EXPECT_EQ(box_cfg().wifi_dev_exist, 0u);
  EXPECT_EQ(box_cfg().wifi_enable, 0u);
  EXPECT_EQ(box_cfg().g4_dev_exist, 0u);
  EXPECT_EQ(box_cfg().g4_enable, 0u);

  config_device_facts f;
  // Returning true reports that the interface has an address. The check inside the callback also
  // fails the test if another interface is asked for.
  f.get_if_mac_text = [](const std::string& ifname, std::string& mac) {
    EXPECT_EQ(ifname, "wlan0");
    mac = "02:00:00:00:00:01";
    return true;
  };
  install_config_device_facts(f);
  // The file is empty: its presence is enough to turn both g4 values to 1.
  put_file("/dev/ttyUSB0", "");
  config_set_defaults();
  EXPECT_EQ(box_cfg().wifi_dev_exist, 1u);
  EXPECT_EQ(box_cfg().wifi_enable, 1u);
  EXPECT_EQ(box_cfg().wifi_mac, "02:00:00:00:00:01");
  EXPECT_EQ(box_cfg().g4_dev_exist, 1u);
  EXPECT_EQ(box_cfg().g4_enable, 1u);
}

// Two rows with one pattern would compete for the same line of the file, and two rows with one
// field would overwrite each other on loading. A failed set insertion exposes either.
TEST_F(defaults, every_key_row_is_unique_and_addresses_its_own_field) {
  std::set<std::string> patterns;
  std::set<std::pair<int, size_t>> fields;
  for (const auto& k : config_keys()) {
    EXPECT_TRUE(patterns.insert(k.pattern).second) << k.pattern;
    // The offset is paired with the scope, so equal offsets in two different scopes do not count
    // as a clash.
    EXPECT_TRUE(fields.insert({int(k.scope), k.offset}).second) << k.pattern;
  }
  // 272 keys plus "mac".
  EXPECT_EQ(config_keys().size(), 273u);
}

}  // namespace
