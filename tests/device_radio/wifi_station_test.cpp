// Access point and station start, the station's supervisor and the profile
// applied when it joins a network, against the emulated board's wpa_cli.
#include "core/thread_registry.h"
#include "platform/host/emulator/emu_board.h"
#include "servers/device_queries.h"
#include "tests/device_radio/radio_fixture.h"

#include <unistd.h>

namespace {

// The cases set the configuration and wpa_cli's answer, then read the outcome from the command
// journal. start_wifi chooses hotspot or station by wifi_ap_mode; a station start also runs the
// route_check thread, which scans and then checks the association. That check finds the profile by
// network name, stores its number in wifi_index and issues the address commands, once per network
// joined. Cases that follow the thread's pauses must install clock_ before start_wifi, because the
// thread then stops at each sleep until the test releases it.
class wifi_station : public radio_fixture {
 protected:
  void wifi_fitted(uint32_t ap_mode) {
    emulate("wlan0 mac=02:00:00:00:00:20");
    box_cfg().wifi_dev_exist = box_cfg().wifi_enable = 1;
    box_cfg().wifi_ap_mode = ap_mode;
  }
  void profile(int i, const std::string& essid, const std::string& ip, const std::string& mask, uint32_t dhcp) {
    config_lock lock(config_mutex());
    auto& p = box_cfg().wifi_profiles[i];
    p.essid = essid;
    p.psk = "0123456789";
    p.ip = ip;
    p.netmask = mask;
    p.dhcp_enable = dhcp;
  }
  // The station's association as wpa_cli reports it.
  void associated(const std::string& ssid) {
    emu::set_wpa_cli_answer("status", "bssid=00:11:22:33:44:55\nfreq=2437\nssid=" + ssid +
                                          "\nid=0\nmode=station\nwpa_state=COMPLETED\n");
  }
  // Counts the registry's entries, since route_check_running could not tell two supervisors from
  // one.
  static int supervisors() {
    std::string list = thread_list_xml();
    int n = 0;
    for (size_t at = list.find("<name>route_check</name>"); at != std::string::npos;
         at = list.find("<name>route_check</name>", at + 1))
      ++n;
    return n;
  }
};

TEST_F(wifi_station, nothing_without_an_enabled_interface) {
  struct row {
    uint32_t enable, dev_exist, ap_mode;
  } rows[] = {{0, 1, 0}, {1, 0, 0}, {0, 1, 1}, {1, 0, 1}};
  emulate("wlan0 mac=02:00:00:00:00:20");
  // The template is laid so that the access-point rows are held back by the flags and not by a
  // missing file.
  emu::lay_hostapd_template(hostapd_template_path);
  for (const auto& r : rows) {
    box_cfg().wifi_enable = r.enable;
    box_cfg().wifi_dev_exist = r.dev_exist;
    box_cfg().wifi_ap_mode = r.ap_mode;
    start_wifi();
    apply_wifi_profile("office");
  }
  // Checked once after the loop: the journal is not cleared between rows, so a command from any of
  // them fails here.
  EXPECT_TRUE(journal().empty());
  EXPECT_FALSE(route_check_running());
  EXPECT_FALSE(file_exists(real(wpa_supplicant_conf_path)));
}

TEST_F(wifi_station, access_point_start) {
  wifi_fitted(1);
  emu::lay_hostapd_template(hostapd_template_path);
  start_wifi();
  // The whole list is compared, so the order counts as well: the access point, the interface's
  // address, then the DHCP server.
  EXPECT_EQ(journal(), (std::vector<std::string>{"hostapd -B /tmp/hostapd_ap.conf", "ifconfig wlan0 192.168.8.8",
                                                 "udhcpd -fS /tmp/udhcpd.conf &"}));
  EXPECT_NE(file(hostapd_conf_path).find("\nwpa_passphrase=90537194\n"), std::string::npos);
  EXPECT_FALSE(route_check_running());
  // An access-point address that is not one stays off the command line.
  platform::clear_command_journal();
  {
    config_lock lock(config_mutex());
    box_cfg().wifi_ap_mode_ip = "1.2.3.4; reboot";
  }
  start_wifi();
  // Only the ifconfig command drops out, leaving two of the three; a bad address does not keep the
  // hotspot from starting.
  EXPECT_EQ(journal(), (std::vector<std::string>{"hostapd -B /tmp/hostapd_ap.conf", "udhcpd -fS /tmp/udhcpd.conf &"}));
}

TEST_F(wifi_station, station_start_runs_one_supervisor) {
  platform::set_clock(&clock_);
  wifi_fitted(0);
  profile(0, "office", "", "", 1);
  start_wifi();
  // next_sleep_ms gives -1 if no pause comes, so 0 or more means the thread has reached its first
  // sleep. Waiting for that makes sure the second start meets a running supervisor.
  ASSERT_GE(clock_.next_sleep_ms(), 0) << "the supervisor runs";
  start_wifi();
  EXPECT_EQ(supervisors(), 1);
  // Both starts bring up the interface and launch the daemon, so the commands appear twice while
  // the supervisor count stays at 1.
  EXPECT_EQ(commands({"ifconfig", "/usr/sbin/wpa_supplicant"}),
            (std::vector<std::string>{"ifconfig wlan0 up",
                                      "/usr/sbin/wpa_supplicant -Dnl80211,wext -iwlan0 -c /tmp/wpa_supplicant.conf -d -B",
                                      "ifconfig wlan0 up",
                                      "/usr/sbin/wpa_supplicant -Dnl80211,wext -iwlan0 -c /tmp/wpa_supplicant.conf -d -B"}));
  // The thread is held in a sleep of the step clock, so a bare route_check_stop could wait for a
  // pause that nobody ends; the helper releases sleeps while it stops.
  stop_supervisor();
  EXPECT_EQ(supervisors(), 0) << "the thread left the registry";
}

TEST_F(wifi_station, joining_a_network_applies_its_profile_once) {
  struct row {
    const char* name;
    uint32_t dhcp;
    std::string ip, mask;
    std::vector<std::string> want;
  } rows[] = {
      {"static address", 0, "192.168.20.50", "255.255.255.0",
       {"ifconfig wlan0 192.168.20.50 netmask 255.255.255.0"}},
      {"DHCP", 1, "192.168.20.50", "255.255.255.0",
       {"ifconfig wlan0 192.168.20.50 netmask 255.255.255.0", "udhcpc -i wlan0 -s /tmp/udhcpc.script -p "
                                                              "/tmp/pid_wlan0 -x hostname:Encoder &"}},
      {"DHCP without an address", 1, "", "", {"udhcpc -i wlan0 -s /tmp/udhcpc.script -p /tmp/pid_wlan0 -x hostname:Encoder &"}},
      {"an address that would be shell syntax", 0, "192.168.20.50;reboot", "255.255.255.0", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    wifi_fitted(0);
    // Every row joins "office". Without forgetting the network of the row before, the check would
    // take it for the same one and apply nothing.
    wifi_mode_reset();
    profile(0, "lab", "10.0.0.9", "255.0.0.0", 0);
    profile(1, "office", r.ip, r.mask, r.dhcp);
    // The index starts at "lab" in slot 0, so reaching 1 shows that the profile was chosen by the
    // joined name and not by the index already stored.
    box_cfg().wifi_index = 0;
    ::unlink(real("/tmp/pid_wlan0").c_str());  // no DHCP client from the row before
    associated("office");
    platform::clear_command_journal();
    EXPECT_TRUE(wifi_check_ssid());
    EXPECT_EQ(box_cfg().wifi_index, 1u);
    EXPECT_EQ(commands({"ifconfig", "udhcpc", "kill"}), r.want);
    // Staying on the same network applies nothing more.
    platform::clear_command_journal();
    EXPECT_TRUE(wifi_check_ssid());
    EXPECT_TRUE(commands({"ifconfig", "udhcpc", "kill"}).empty());
  }
}

TEST_F(wifi_station, association_checks) {
  wifi_fitted(0);
  profile(0, "office", "192.168.20.50", "255.255.255.0", 0);
  // The name is stored as UTF-8 bytes, while wpa_cli prints the two bytes of the accented letter
  // as the text \xc3\xa9. The step below answers in that form, so the check has to decode it
  // before comparing.
  profile(1, "Caf\xc3\xa9 net", "192.168.21.50", "255.255.255.0", 0);
  const std::string applied_office = "ifconfig wlan0 192.168.20.50 netmask 255.255.255.0";
  const std::string applied_cafe = "ifconfig wlan0 192.168.21.50 netmask 255.255.255.0";
  struct step {
    const char* name;
    std::string status;  // wpa_cli's answer; empty: associated with the ssid in `ssid`
    std::string ssid;
    // The result tells whether the station is on a named network, not whether a profile matched:
    // "elsewhere" gives true with no command.
    bool want_result;
    std::vector<std::string> want;
  } steps[] = {
      {"not associated", "wpa_state=SCANNING\n", "", false, {}},
      {"associated without a name", "", "", false, {}},
      {"first association", "", "office", true, {applied_office}},
      {"same network", "", "office", true, {}},
      {"roamed to an escaped name", "", "Caf\\xc3\\xa9 net", true, {applied_cafe}},
      {"a network no profile knows", "", "elsewhere", true, {}},
      {"back to the first", "", "office", true, {applied_office}},
  };
  // The steps build on each other: "same network" applies nothing only because the step before it
  // joined "office".
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.status.empty()) associated(s.ssid);
    else emu::set_wpa_cli_answer("status", s.status);
    platform::clear_command_journal();
    EXPECT_EQ(wifi_check_ssid(), s.want_result);
    EXPECT_EQ(commands({"ifconfig"}), s.want);
  }
}

TEST_F(wifi_station, supervisor_pauses) {
  platform::set_clock(&clock_);
  wifi_fitted(0);
  profile(0, "office", "192.168.20.50", "255.255.255.0", 0);
  associated("office");
  start_wifi();
  auto scans = [&] {
    size_t n = 0;
    for (const auto& c : journal()) n += c == "/usr/sbin/wpa_cli -iwlan0 scan";
    return n;
  };
  // One pass: 1 s, scan, 8 s, results and check, then the pause after it.
  auto pass = [&](int pause_count, int64_t pause_ms) {
    EXPECT_EQ(clock_.next_sleep_ms(), 1000);
    // The thread is held in its 1 s pause here, so the count cannot move until release; waiting
    // for the 8 s pause then makes sure the scan has been journaled before it is counted again.
    size_t before = scans();
    clock_.release();
    EXPECT_EQ(clock_.next_sleep_ms(), 8000);
    EXPECT_EQ(scans(), before + 1) << "a scan asked for";
    clock_.release();
    for (int i = 0; i < pause_count; ++i) {
      EXPECT_EQ(clock_.next_sleep_ms(), pause_ms) << "pause " << i;
      clock_.release();
    }
  };
  for (int i = 0; i < 3; ++i) pass(1, 5000);
  // The prefix goes as far as the address, which leaves out the "ifconfig wlan0 up" of the start.
  EXPECT_EQ(commands({"ifconfig wlan0 192"}).size(), 1u) << "applied on the first association only";
  // The long pause is slept in parts, 24 x 5 s = 120 s, and the helper checks every part.
  pass(24, 5000);  // two minutes from the fourth pass on
  pass(24, 5000);
  route_check_reset();
  // After the reset the pass counts as the first again, so a single 5 s pause follows it and not
  // the 24.
  pass(1, 5000);
  EXPECT_EQ(route_check_passes(), 1);
  // The access-point mode idles the supervisor in one-second steps.
  box_cfg().wifi_ap_mode = 1;
  for (int i = 0; i < 3; ++i) {
    // A station pass would ask for 8 s right after its first second, so three pauses of 1 s in a
    // row show that no pass is under way.
    EXPECT_EQ(clock_.next_sleep_ms(), 1000);
    clock_.release();
  }
  // The count is back at 0, the value from which the short pauses start again.
  EXPECT_EQ(route_check_passes(), 0);
}

TEST_F(wifi_station, stopping_the_services) {
  put_file("/tmp/wlan0_dhcp_ip", "192.168.20.23\n");
  install_device_queries();
  device_query::stop_wifi_services();
  // Nothing was started in this test, yet all three daemons are told to end: the stop does not
  // depend on the mode or on what is running.
  EXPECT_EQ(journal(), (std::vector<std::string>{"killall udhcpd", "killall hostapd", "killall wpa_supplicant"}));
  EXPECT_FALSE(file_exists(real("/tmp/wlan0_dhcp_ip")));
}

}  // namespace
