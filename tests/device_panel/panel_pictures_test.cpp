// The panel as a person sees it: for each state of the box the large display
// rotates through its pages, every page drawn is turned into a PNG by
// oled_png, and ffmpeg decodes each picture back: lines with text show lit
// pixels, empty lines none. Set PANEL_PNG_DIR to keep the pictures.
#include "tests/device_panel/panel_fixture.h"

#include "device/device_services.h"
#include "outputs/record/record_panel.h"
#include "platform/host/emulator/emu_net.h"
#include "tests/support/process.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

const std::string large = "/dev/oled12864";
const std::string small = "/dev/oled12832";

std::string tool_path() {
  std::string bin = ENCODERD_BINARY;
  return bin.substr(0, bin.rfind('/') + 1) + "oled_png";
}

class panel_pictures : public panel_fixture {
 protected:
  void SetUp() override {
    panel_fixture::SetUp();
    const char* keep = std::getenv("PANEL_PNG_DIR");
    png_dir_ = keep && *keep ? std::string(keep) : root_ + "/png";
    ::mkdir(png_dir_.c_str(), 0755);
    box_config& b = box_cfg();
    ASSERT_TRUE(config_store_text(b.ip, "192.168.1.168"));
    ASSERT_TRUE(config_store_text(b.netmask, "255.255.255.0"));
    ASSERT_TRUE(config_store_text(b.gateway, "192.168.1.1"));
    group_config& g = group_cfg();
    g.vi_cap_width = 1920;
    g.vi_cap_height = 1080;
    g.vi_cap_framerate = 60;
    g.ai_samplerate = 48000;
  }
  void TearDown() override {
    update_record_led(0);
    reset_record_led();
    panel_fixture::TearDown();
  }

  // Renders the display's current screen file with the LED strip; returns
  // the PNG's path.
  std::string render(const std::string& device, const std::string& name) {
    std::string png = png_dir_ + "/" + name + ".png";
    auto lit = [](int line) { return emu::gpio_output(line) == 0 ? "1" : "0"; };
    std::string leds = std::string("video=") + lit(48) + ",record=" + lit(50);
    std::string out;
    EXPECT_EQ(run_and_capture({tool_path(), real(device), png, "--leds", leds}, out), 0) << out;
    return png;
  }

  // Decodes the picture with ffmpeg and says, per text line, whether any of
  // its pixels is lit.
  std::vector<bool> lit_lines(const std::string& png, int lines) {
    std::string raw;
    EXPECT_EQ(run_and_capture({"ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "gray", "-"}, raw), 0);
    std::vector<bool> out;
    // 128 pixels by 16 per line, four times enlarged, and the LED strip below.
    size_t band = size_t(512) * 64;
    if (raw.size() != band * size_t(lines + 1)) {
      ADD_FAILURE() << "decoded " << raw.size() << " bytes: " << raw.substr(0, 200);
      return out;
    }
    for (int k = 0; k < lines; ++k)
      out.push_back(std::any_of(raw.begin() + long(band * k), raw.begin() + long(band * (k + 1)),
                                [](char c) { return static_cast<unsigned char>(c) > 64; }));
    return out;
  }

  // Ticks the panel until the rotation has come round twice; every page
  // drawn is pictured and checked against its text.
  std::set<std::string> run_panel(const std::string& state) {
    emu::clear_oled_writes();
    oled_set_lan("192.168.1.168", "255.255.255.0", "192.168.1.1");
    std::set<std::string> seen;
    size_t done = 0;
    for (int tick = 0; tick < 10; ++tick) {
      oled_tick();
      auto pages = drawn(large);
      if (pages.size() == done) continue;
      done = pages.size();
      const std::string& page = pages.back();
      if (!seen.insert(page).second) continue;
      std::string png = render(large, state + "-" + std::to_string(seen.size()));
      std::vector<std::string> text = emu::oled_screen(large);
      std::vector<bool> want;
      for (const auto& line : text) want.push_back(!line.empty());
      EXPECT_EQ(lit_lines(png, 4), want) << page;
    }
    render(small, state + "-small");
    return seen;
  }

  void video_and_audio(bool online) {
    set_video_online(online);
    set_audio_online(online);
    panel_sources s;
    s.no_signal = [online] { return !online; };
    s.rtmp_state = [](int) { return 0; };
    set_panel_sources(s);
  }

  void wait_for_probe() {
    for (int i = 0; i < 10000 && get_ping_status() == -1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string png_dir_;
};

const std::string lan_page = "Static LAN|192.168.1.168|255.255.255.0|192.168.1.1";

TEST_F(panel_pictures, signal) {
  video_and_audio(true);
  box_cfg().ping_status_enable = box_cfg().net_check = 1;
  start_ping_status();
  wait_for_probe();
  EXPECT_EQ(run_panel("signal"), (std::set<std::string>{"Video Online|1920x1080p@60|Audio Online|48000Hz", lan_page,
                                                        "Network:|Internet OK||"}));
  EXPECT_EQ(emu::oled_screen(small), (std::vector<std::string>{" LOCAL IP:", " 192.168.1.168"}));
  EXPECT_EQ(emu::gpio_output(48), 0) << "video LED lit";
}

TEST_F(panel_pictures, no_signal) {
  video_and_audio(true);
  video_and_audio(false);
  EXPECT_EQ(run_panel("no-signal"),
            (std::set<std::string>{"Video Offline|1920x1080p@0|Audio Offline|48000Hz", lan_page}));
  EXPECT_EQ(emu::gpio_output(48), 1) << "video LED dark";
}

TEST_F(panel_pictures, recording) {
  video_and_audio(true);
  group_cfg().streams[0].rtmp_publish_enable = 1;
  update_record_led(1);  // what the recorder does when a recording starts
  EXPECT_EQ(run_panel("recording"),
            (std::set<std::string>{"Video Online|1920x1080p@60|Audio Online|48000Hz", lan_page,
                                   "RTMP1:Connected|RTMP2:Disabled|RTMP3:Disabled|RTMP4:Disabled"}));
  EXPECT_EQ(emu::gpio_output(50), 0) << "record LED lit";
}

// The default route goes over the 4G modem's lease; beyond it only the
// local network answers, so the probe reaches the 4G gateway and no further.
TEST_F(panel_pictures, on_4g) {
  video_and_audio(true);
  box_config& b = box_cfg();
  b.g4_dev_exist = b.g4_enable = 1;
  b.route_order = 2;
  emu::write_lease_files("usb0", emu::dhcp_offer{"10.64.1.20", "255.255.255.0", "10.64.1.1", {"10.64.1.53"}});
  request_network_apply();
  network_apply();
  ASSERT_EQ(get_default_gateway(), "10.64.1.1");
  emu::set_internet_reach(emu::internet_reach::lan_only);
  b.ping_status_enable = b.net_check = 1;
  platform::clear_command_journal();
  start_ping_status();
  wait_for_probe();
  EXPECT_EQ(commands_starting("ping 10.").back(), "ping 10.64.1.1 -4 -c 2 -W 2");
  EXPECT_EQ(run_panel("4g"), (std::set<std::string>{"Video Online|1920x1080p@60|Audio Online|48000Hz", lan_page,
                                                    "Network:|LAN Only||"}));
}

}  // namespace
