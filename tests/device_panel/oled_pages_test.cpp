// The OLED displays: page rotation, the page builders and the wired address
// pages, as the emulated display devices receive them.
#include "tests/device_panel/panel_fixture.h"

#include "device/device_services.h"

#include <unistd.h>

namespace {

// Tests how pages get onto the two OLED displays. A panel stores pages by id, and each tick moves
// on through them, writing to the device when there is something new to show. The page builders
// fill the panels from the configuration and from replaceable source functions, which the tests
// set to fixed answers. Some tests therefore read the stored page and others the writes or the
// screen of the emulated device; a stored page does not reach the screen before a tick.
const std::string large = "/dev/oled12864";
// Two lines are drawn here against four on the large display, though stored pages have four lines
// on both.
const std::string small = "/dev/oled12832";

using pages = std::vector<std::string>;

class oled_pages : public panel_fixture {
 protected:
  // Sources that answer as a test says, without a running muxer or station.
  void sources(int rtmp_connected_mask, int srt_connected_mask, bool no_signal = false, int internet = -1) {
    panel_sources s;
    s.no_signal = [no_signal] { return no_signal; };
    // Bit i stands for stream index i, and state 0 means connected. Mask 0b10 makes index 1 answer
    // 0 and index 0 answer -1. The masks are captured by value because the sources are used after
    // this helper returns.
    s.rtmp_state = [rtmp_connected_mask](int i) { return (rtmp_connected_mask >> i) & 1 ? 0 : -1; };
    s.srt_state = [srt_connected_mask](int i) { return (srt_connected_mask >> i) & 1 ? 0 : -1; };
    s.internet_status = [internet] { return internet; };
    set_panel_sources(s);
  }
  static std::string page_text(oled_panel& p, int id) {
    // A missing page gets its own text, so that tables can tell it from a page with four empty
    // lines.
    if (!p.has_page(id)) return "(none)";
    oled_page page = p.page(id);
    return page.line[0] + "|" + page.line[1] + "|" + page.line[2] + "|" + page.line[3];
  }
};

TEST_F(oled_pages, pages_rotate_one_per_tick_in_id_order) {
  oled_panel& p = get_oled12864();
  ASSERT_TRUE(p.present());
  p.set_page(1, "one", "a", "", "");
  // Stored before page 2 on purpose: the expected order follows the ids, not the order of storing.
  p.set_page(13, "thirteen", "c", "", "");
  p.set_page(2, "two", "b", "", "");
  // 11 mod 3 is 2, the third id, 13. The five ticks then visit positions 2, 0, 1, 2, 0.
  for (int i = 0; i < 5; ++i) p.draw_next();
  // The first tick after creation is position 11 mod 3.
  EXPECT_EQ(drawn(large), (pages{"thirteen|c||", "one|a||", "two|b||", "thirteen|c||", "one|a||"}));
  EXPECT_EQ(emu::oled_screen(large), (std::vector<std::string>{"one", "a", "", ""}));
}

TEST_F(oled_pages, a_single_page_is_drawn_again_only_when_it_changes) {
  oled_panel& p = get_oled12832();
  p.set_page(2, " LOCAL IP:", " 10.0.0.5", "", "");
  p.draw_next();
  p.draw_next();
  p.set_page(2, " LOCAL IP:", " 10.0.0.5", "", "");  // the same lines again
  p.draw_next();
  // Three ticks gave one write: storing equal lines does not count as a change.
  EXPECT_EQ(drawn(small), (pages{" LOCAL IP:| 10.0.0.5"}));
  p.set_page(2, " LOCAL IP:", " 10.0.0.9", "", "");
  p.draw_next();
  p.draw_next();
  EXPECT_EQ(drawn(small), (pages{" LOCAL IP:| 10.0.0.5", " LOCAL IP:| 10.0.0.9"}));
  EXPECT_EQ(emu::oled_screen(small), (std::vector<std::string>{" LOCAL IP:", " 10.0.0.9"}));
  // A second page ends the single-page case, and from now on every tick draws, even though neither
  // page changes.
  p.set_page(7, "other", "", "", "");
  p.draw_next();
  p.draw_next();
  // The rotation goes on from where the single page left it: position 1 first.
  EXPECT_EQ(drawn(small),
            (pages{" LOCAL IP:| 10.0.0.5", " LOCAL IP:| 10.0.0.9", "other|", " LOCAL IP:| 10.0.0.9"}));
}

TEST_F(oled_pages, lines_are_cut_to_sixteen_characters) {
  oled_panel& p = get_oled12864();
  // The first text has 20 characters and loses QRST; the second has exactly 16 and stays whole.
  p.set_page(1, "ABCDEFGHIJKLMNOPQRST", "exactly16chars!!", "short", "");
  p.draw_next();
  EXPECT_EQ(drawn(large), (pages{"ABCDEFGHIJKLMNOP|exactly16chars!!|short|"}));
  // The driver's buffer holds exactly 16 bytes per line, zero-padded.
  std::string screen = file(large);
  // Four lines of 16 bytes make 64, and the third line starts at byte 32. "short" fills 5 of its
  // bytes and leaves 11 zeros.
  ASSERT_EQ(screen.size(), 64u);
  EXPECT_EQ(screen.substr(32, 16), std::string("short") + std::string(11, '\0'));
}

TEST_F(oled_pages, a_display_that_is_not_fitted_stores_and_draws_nothing) {
  // Must come before the panel is first asked for, so that the panel finds no display.
  emu::set_oled_fitted(large, false);
  oled_panel& p = get_oled12864();
  EXPECT_FALSE(p.present());
  // One call feeds the LAN page of both displays; the missing one ignores it without holding up
  // the other.
  oled_set_lan("10.0.0.5", "255.255.255.0", "10.0.0.1");
  oled_tick();
  EXPECT_EQ(p.page_count(), 0);
  EXPECT_TRUE(drawn(large).empty());
  // The small display is fitted and goes on by itself.
  EXPECT_EQ(drawn(small), (pages{" LOCAL IP:| 10.0.0.5"}));
}

// A process started with standard input closed gets descriptor 0 for the
// first file it opens; a display opened there is still a display.
TEST_F(oled_pages, a_display_on_descriptor_zero_is_used) {
  // Keeps standard input so that it can be put back. Opening a file takes the lowest free
  // descriptor, which is 0 once that is closed.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  bool present;
  {
    // A panel of its own, opened while descriptor 0 is free. The block ends its life before
    // standard input returns to that number.
    oled_panel p(large, 4);
    present = p.present();
    p.set_page(1, "zero", "fd", "", "");
    p.draw_next();
  }
  ::dup2(saved, 0);
  ::close(saved);
  // Checked after the descriptors are restored, so a failure cannot leave the process without its
  // standard input.
  EXPECT_TRUE(present);
  EXPECT_EQ(drawn(large), (pages{"zero|fd||"}));
}

TEST_F(oled_pages, publishing_pages_follow_the_streams) {
  struct row {
    const char* name;
    std::vector<int> rtmp, srt;  // stream numbers (1 to 9) with publishing on
    // Bit masks counted from 0, while the stream lists count from 1: stream 2 is bit 1, hence 0b10
    // in the last row.
    int rtmp_connected, srt_connected;
    const char* page5;
    const char* page9;
  };
  const std::vector<row> rows = {
      {"nothing published", {}, {}, 0, 0, "(none)", "(none)"},
      {"RTMP on stream 6 only", {6}, {}, 0, 0, "RTMP1:Disabled|RTMP2:Disabled|RTMP3:Disabled|RTMP4:Disabled", "(none)"},
      {"SRT on stream 1, no RTMP", {}, {1}, 0, 1, "(none)", "SRT1:Connected|SRT2:Disabled|SRT3:Disabled|SRT4:Disabled"},
      {"RTMP on 1 and 2, one connected", {1, 2}, {}, 0b10, 0, "RTMP1:Connecting|RTMP2:Connected|RTMP3:Disabled|RTMP4:Disabled",
       "(none)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears what the row before switched on. The panel itself is kept, so "(none)" after a row
    // that built the page also proves that the builder removes it.
    for (auto& s : group_cfg().streams) s.rtmp_publish_enable = s.srt_publish_enable = 0;
    for (int m : r.rtmp) group_cfg().streams[m - 1].rtmp_publish_enable = 1;
    for (int m : r.srt) group_cfg().streams[m - 1].srt_publish_enable = 1;
    sources(r.rtmp_connected, r.srt_connected);
    oled_panel& p = get_oled12864();
    build_rtmp_pages(p);
    // Any publishing stream brings up the page, which lists the first four. With stream 6 alone,
    // all four read Disabled. A stream that is switched on but not connected reads Connecting.
    EXPECT_EQ(page_text(p, page_rtmp), r.page5);
    EXPECT_EQ(page_text(p, page_srt), r.page9);
  }
}

TEST_F(oled_pages, input_page_shows_signal_format_and_audio) {
  struct row {
    const char* name;
    bool video, audio, no_signal, interlaced;
    uint32_t rate;
    const char* want;
  };
  const std::vector<row> rows = {
      {"signal", true, true, false, false, 48000, "Video Online|1920x1080p@60|Audio Online|48000Hz"},
      {"no signal: frame rate 0", false, false, true, false, 48000, "Video Offline|1920x1080p@0|Audio Offline|48000Hz"},
      {"interlaced, 44.1 kHz", true, false, false, true, 44100, "Video Online|1920x1080i@60|Audio Offline|44100HZ"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset_panel_leds();
    group_config& g = group_cfg();
    g.vi_cap_width = 1920;
    g.vi_cap_height = 1080;
    // The configured rate stays 60 in all rows; the 0 in the second row comes from the no-signal
    // source.
    g.vi_cap_framerate = 60;
    g.vi_cap_interlaced = r.interlaced;
    g.ai_samplerate = r.rate;
    set_video_online(r.video);
    set_audio_online(r.audio);
    sources(0, 0, r.no_signal);
    oled_panel& p = get_oled12864();
    build_av_page(p);
    EXPECT_EQ(page_text(p, page_av), r.want);
  }
}

TEST_F(oled_pages, wifi_level_reads_as_a_percentage) {
  struct row {
    const char* level;
    const char* want;
  };
  // The steps lie at -55, -67, -78 and -88, each tested on both sides. Positive levels read like a
  // signed byte: 200 - 256 = -56 gives 75%, and 167 - 256 = -89 gives 0%. Text without a number
  // gives 0%.
  for (const row& r : {row{"200", "75%"}, row{"-55", "100%"}, row{"-56", "75%"}, row{"-67", "75%"}, row{"-68", "50%"},
                       row{"-78", "50%"}, row{"-79", "25%"}, row{"-88", "25%"}, row{"-89", "0%"}, row{"167", "0%"},
                       row{"", "0%"}, row{"n/a", "0%"}}) {
    EXPECT_EQ(wifi_level_percent(r.level), r.want) << r.level;
  }
}

TEST_F(oled_pages, wifi_page_by_mode_every_other_refresh) {
  box_config& b = box_cfg();
  b.wifi_dev_exist = b.wifi_enable = 1;
  panel_sources s;
  std::string ip;
  // The address is captured by reference, so assigning ip later changes what the next refresh
  // sees.
  s.wifi_station = [&ip](panel_wifi_station& w) {
    w.ip = ip;
    w.level = "-60";
  };
  s.wifi_netmask = [] { return std::string("255.255.255.0"); };
  s.wifi_gateway = [] { return std::string("192.168.8.1"); };
  set_panel_sources(s);
  oled_panel& p = get_oled12864();

  build_wifi_page(p);  // first call builds
  // Without an address the page says CONNECTING and leaves out netmask and gateway, although their
  // sources already answer. Level -60 gives the 75%.
  EXPECT_EQ(page_text(p, page_wifi), "WIFI      75%|CONNECTING||");
  ip = "192.168.8.20";
  build_wifi_page(p);  // second call is skipped
  EXPECT_EQ(page_text(p, page_wifi), "WIFI      75%|CONNECTING||");
  build_wifi_page(p);
  EXPECT_EQ(page_text(p, page_wifi), "WIFI      75%|192.168.8.20|255.255.255.0|192.168.8.1");

  b.wifi_ap_mode = 1;
  ASSERT_TRUE(config_store_text(b.wifi_ap_mode_ip, "192.168.100.1"));
  // Every other call is skipped, so two calls in a row are sure to include one that builds.
  build_wifi_page(p);
  build_wifi_page(p);
  EXPECT_EQ(page_text(p, page_wifi), "AP MODE WIFI|192.168.100.1||");
}

// A station that is not associated has no access point and no signal level:
// its page says so instead of a full signal.
TEST_F(oled_pages, a_station_that_is_not_connected_shows_no_signal) {
  box_config& b = box_cfg();
  b.wifi_dev_exist = b.wifi_enable = 1;
  panel_sources s;
  s.wifi_station = [](panel_wifi_station&) {};  // no address, no level
  set_panel_sources(s);
  oled_panel& p = get_oled12864();
  // One call is enough here, because the first one on a fresh panel builds.
  build_wifi_page(p);
  EXPECT_EQ(page_text(p, page_wifi), "WIFI      0%|CONNECTING||");
}

TEST_F(oled_pages, internet_page_names_the_probe_state) {
  struct row {
    int status;
    const char* want;
  };
  oled_panel& p = get_oled12864();
  // The order matters for the last row: -1 has to remove the page that status 7 left. Status 7
  // stands for a number without a text of its own.
  for (const row& r : {row{1, "Network:|Internet OK||"}, row{2, "Network:|DNS Failed||"}, row{3, "Network:|LAN Only||"},
                       row{4, "Network:|Gateway Failed||"}, row{7, "Network:|Unknown||"}, row{-1, "(none)"}}) {
    build_network_page(p, r.status);
    EXPECT_EQ(page_text(p, page_internet), r.want) << r.status;
  }
}

// The wired bring-up and the wired lease both reach the LAN pages.
TEST_F(oled_pages, wired_address_reaches_both_displays) {
  box_config& b = box_cfg();
  ASSERT_TRUE(config_store_text(b.ip, "192.168.1.168"));
  ASSERT_TRUE(config_store_text(b.netmask, "255.255.255.0"));
  ASSERT_TRUE(config_store_text(b.gateway, "192.168.1.1"));
  b.dhcp_enable = 0;
  start_network();
  EXPECT_EQ(page_text(get_oled12832(), page_lan), " LOCAL IP:| 192.168.1.168||");
  EXPECT_EQ(page_text(get_oled12864(), page_lan), "Static LAN|192.168.1.168|255.255.255.0|192.168.1.1");
  oled_tick();
  EXPECT_EQ(emu::oled_screen(small), (std::vector<std::string>{" LOCAL IP:", " 192.168.1.168"}));

  // From here the address comes from the lease files, whose values differ from the static ones in
  // all three fields shown.
  b.dhcp_enable = 1;
  put_file("/tmp/eth0_dhcp_ip", "10.20.0.7\n");
  put_file("/tmp/eth0_dhcp_mask", "255.255.0.0\n");
  put_file("/tmp/eth0_dhcp_route", "10.20.0.1\n");
  put_file("/tmp/eth0_dhcp_dns", "10.20.0.53\n");
  network_apply();
  // The new address is already stored at this point, but the screen still holds the old one until
  // the tick below.
  EXPECT_EQ(page_text(get_oled12832(), page_lan), " LOCAL IP:| 10.20.0.7||");
  EXPECT_EQ(page_text(get_oled12864(), page_lan), "DHCP LAN|10.20.0.7|255.255.0.0|10.20.0.1");
  // The small display shows the moved address at its next tick.
  oled_tick();
  EXPECT_EQ(emu::oled_screen(small), (std::vector<std::string>{" LOCAL IP:", " 10.20.0.7"}));
}

}  // namespace
