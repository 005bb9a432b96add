// A whole host-mode run of a box with a 4G modem and a Wi-Fi station: start-up
// dials the emulated board's fake modem and starts the station, the timer's
// polls keep the modem's link and redial it after a hang-up sent through the
// board's control socket, and the station supervisor applies the joined
// network's profile. Nothing of the machine is touched: the modem is a pty
// under the root and every daemon is journaled.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

class radio_run : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir("radio-run"); }
  void TearDown() override {
    if (!HasFailure()) remove_box_root(root_);
  }
  std::string commands() const { return read_whole_file(root_ + "/commands.log"); }
  size_t count(const std::string& text) const {
    std::string log = commands();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Polls until the condition holds (the limit only ends a run that went wrong).
  static bool wait_until(const std::function<bool()>& condition, int seconds = 60) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string control(const std::string& line) const { return emu_socket_request(root_, line); }

  std::string root_;
};

TEST_F(radio_run, modem_and_station_of_a_running_box) {
  ::mkdir((root_ + "/box").c_str(), 0755);
  ::mkdir((root_ + "/run").c_str(), 0755);
  // The board carries a modem and a Wi-Fi interface from power-on.
  std::ofstream(root_ + "/run/emu_modem") << "plugged=1 scenario=normal\n";
  std::ofstream(root_ + "/run/emu_netif")
      << "eth0 mac=00:08:08:0A:1B:66 ip=192.168.1.100 netmask=255.255.255.0 broadcast=192.168.1.255 link=1\n"
         "wlan0 mac=02:00:00:00:00:20 link=1\n";
  std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << free_tcp_port() << "\nhttp_port:" << free_tcp_port()
                                        << "\nrtsp_port:" << free_tcp_port() << "\nhttps_port:" << free_tcp_port()
                                        << "\ng4_apn:internet\ng4_username:box\ng4_password:s3cret-pass\n"
                                           "g4_auth_type:2\n"
                                           "ap0_essid:office\nap0_psk:0123456789\nap0_ip:192.168.20.50\n"
                                           "ap0_netmask:255.255.255.0\nap0_dhcp_enable:0\n"
                                           "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\n"
                                           "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n";
  child_process box;
  ASSERT_TRUE(box.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-s", std::to_string(free_tcp_port()),
                         "-w", "0"},
                        {"ENCODERD_ROOT=" + root_}, root_ + ".out"));

  // Start-up: the station with its file, then the modem's interface.
  ASSERT_TRUE(wait_until([&] { return count("udhcpc -i usb0 ") == 1; })) << commands() << box.output();
  std::string log = commands();
  EXPECT_NE(log.find("/usr/sbin/wpa_supplicant -Dnl80211,wext -iwlan0 -c /tmp/wpa_supplicant.conf -d -B\n"),
            std::string::npos);
  EXPECT_LT(log.find("ifconfig usb0 up\n"), log.find("udhcpc -i usb0 "));
  EXPECT_NE(read_whole_file(root_ + "/tmp/wpa_supplicant.conf").find("ssid=\"office\"\n"), std::string::npos);
  EXPECT_NE(box.output().find("imei:866123045678901"), std::string::npos) << box.output();

  // The modem dialled with the login; the timer's dial-state poll sees it up.
  EXPECT_TRUE(wait_until([&] { return control("modem").find(" link=1 ") != std::string::npos; }))
      << control("modem");
  // The supervisor finds the station on "office" and applies its profile.
  EXPECT_TRUE(wait_until([&] { return count("ifconfig wlan0 192.168.20.50 netmask 255.255.255.0\n") == 1; }))
      << commands();

  // The link drops: a dial-state poll reports it down, the box dials again
  // and restarts the modem's DHCP client.
  EXPECT_NE(control("modem hangup").find(" link=0 "), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return count("udhcpc -i usb0 ") == 2; })) << commands();
  EXPECT_TRUE(wait_until([&] { return control("modem").find(" link=1 ") != std::string::npos; }))
      << control("modem");

  // The dial-up password went to the modem only, never into the log.
  box.stop();
  EXPECT_EQ(box.output().find("s3cret-pass"), std::string::npos);
  EXPECT_NE(box.output().find("AT^NDISDUP=1,1,\"internet\",\"box\",\"***\",2"), std::string::npos);
  EXPECT_EQ(commands().find("s3cret-pass"), std::string::npos);
}

}  // namespace
