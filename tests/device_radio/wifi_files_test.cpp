// The Wi-Fi daemons' configuration files: their text from the settings, and
// Debian's wpa_supplicant and hostapd reading what the firmware wrote.
#include "platform/host/emulator/emu_board.h"
#include "tests/device_radio/radio_fixture.h"
#include "tests/support/process.h"

#include <array>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Settings go through the firmware's writers, and the resulting files are judged in two ways: by
// their text, and by the messages of the real daemon reading them. The daemons run through
// run_peer; where the host forbids a private network namespace it sets skipped_, which the
// acceptance cases test before they trust the output. Refused values matter as much as accepted
// ones: a bad name or pass phrase must leave out its network block or the whole hotspot file, and
// the pass phrase must stay out of the log.
class wifi_files : public radio_fixture {
 protected:
  // The lock ends with the helper, so the test does not hold the configuration when it calls the
  // writer next. Fields not named here keep what the defaults gave them.
  void profile(int i, const std::string& essid, const std::string& psk, const std::string& bssid = "") {
    config_lock lock(config_mutex());
    auto& p = box_cfg().wifi_profiles[i];
    p.essid = essid;
    p.psk = psk;
    p.bssid = bssid;
  }
  void hotspot(const std::string& essid, const std::string& psk, uint32_t channel = 6, const std::string& hw = "g") {
    config_lock lock(config_mutex());
    box_cfg().wifi_hostap_essid = essid;
    box_cfg().wifi_hostap_psk = psk;
    box_cfg().wifi_hostap_channel = channel;
    box_cfg().wifi_hostap_hw_mode = hw;
  }

  // Runs a daemon in debug mode on a file inside a private network namespace,
  // where no interface of the machine exists; its messages, or a skip.
  std::string run_peer(std::vector<std::string> argv) {
    // With -r the caller is mapped to root in a new user namespace, which lets an ordinary user
    // make the network namespace; plain -n needs the privilege already. The timeout ends a daemon
    // that likes its file and would go on running.
    for (const char* flag : {"-rn", "-n"}) {
      std::vector<std::string> full = {"unshare", flag, "timeout", "10"};
      full.insert(full.end(), argv.begin(), argv.end());
      std::string out;
      run_and_capture(full, out, 20);
      // Only a refused unshare leads on to the next flag. Other output is the answer, also when
      // the daemon complains about the file.
      if (out.find("unshare failed: Operation not permitted") == std::string::npos) return out;
    }
    skipped_ = true;
    return {};
  }

  std::string wpa_supplicant_reads(const std::string& box_path) {
    return run_peer({"/usr/sbin/wpa_supplicant", "-dd", "-c", real(box_path), "-i", "wlan0", "-D", "nl80211,wext"});
  }
  std::string hostapd_reads(const std::string& box_path) { return run_peer({"/usr/sbin/hostapd", "-dd", real(box_path)}); }

  static bool hostapd_accepted(const std::string& out) {
    // Two signs must be present and two absent. Asking only for the absence of errors would pass
    // an empty output, as from a daemon that did not start.
    return out.find("Configuration file: ") != std::string::npos &&
           out.find("errors found in configuration file") == std::string::npos &&
           out.find("Line ") == std::string::npos && out.find("nl80211") != std::string::npos;
  }

  bool skipped_ = false;
};

TEST_F(wifi_files, station_file_from_the_profiles) {
  const std::string head = "ctrl_interface=/var/run/wpa_supplicant\n";
  const std::string wpa_tail =
      "key_mgmt=WPA-PSK\nproto=WPA RSN\npairwise=CCMP TKIP\ngroup=CCMP TKIP WEP104 WEP40\n";
  // The wanted text is the whole file, so a stray block fails a row too. A profile that cannot be
  // written is left out without stopping those after it: with a quote and a line break in the
  // first name, "lab" still gets its block.
  struct row {
    const char* name;
    std::vector<std::array<std::string, 3>> profiles;  // essid, psk, bssid
    std::string want;
  } rows[] = {
      {"no profile: no network at all", {}, head},
      {"pass phrase of 10", {{"office", "0123456789", ""}},
       head + "network={\nssid=\"office\"\n" + wpa_tail + "psk=\"0123456789\"\n}\n"},
      {"pass phrase of 8 is WPA", {{"lab", "abcdefgh", ""}},
       head + "network={\nssid=\"lab\"\n" + wpa_tail + "psk=\"abcdefgh\"\n}\n"},
      {"pass phrase of 7 is no wish for an open network", {{"lab", "abcdefg", ""}}, head},
      {"pass phrase of 64 is too long", {{"lab", std::string(64, 'k'), ""}}, head},
      {"no pass phrase asks for an open network", {{"guests", "", ""}},
       head + "network={\nssid=\"guests\"\nkey_mgmt=NONE\n}\n"},
      {"a name that is not UTF-8 goes by its BSSID", {{"caf\xe9", "0123456789", "00:11:22:33:44:55"}},
       head + "network={\nbssid=00:11:22:33:44:55\n" + wpa_tail + "psk=\"0123456789\"\n}\n"},
      {"a quote and a line in the name", {{"x\"\nkey_mgmt=NONE", "0123456789", ""}, {"lab", "abcdefgh", ""}},
       head + "network={\nssid=\"lab\"\n" + wpa_tail + "psk=\"abcdefgh\"\n}\n"},
      {"a quote in the pass phrase", {{"lab", "abc\"defgh", ""}}, head},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The array is made anew for each row, and slots the row does not fill keep an empty name,
    // which must give no block.
    wifi_profile profiles[3];
    for (size_t i = 0; i < r.profiles.size(); ++i) {
      profiles[i].essid = r.profiles[i][0];
      profiles[i].psk = r.profiles[i][1];
      profiles[i].bssid = r.profiles[i][2];
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(wpa_supplicant_conf_text(profiles), r.want);
    std::string log = testing::internal::GetCapturedStdout();
    // An empty pass phrase is passed over because find("") matches at position 0 in any log and
    // would fail the row.
    for (const auto& p : r.profiles)
      if (!p[1].empty()) {
        EXPECT_EQ(log.find(p[1]), std::string::npos) << "a pass phrase in the log";
      }
  }
}

TEST_F(wifi_files, wpa_supplicant_accepts_the_station_file) {
  emulate("wlan0 mac=02:00:00:00:00:20");
  box_cfg().wifi_dev_exist = box_cfg().wifi_enable = 1;
  box_cfg().wifi_ap_mode = 0;
  profile(0, "office", "0123456789");
  profile(1, "guests", "");
  // The lone byte e9 is not UTF-8, which by itself would let the profile go by its BSSID. The
  // quote and line break must still bar it, so the daemon's ids stop at 1.
  profile(2, "caf\xe9 x\"\nnetwork={", "0123456789", "00:11:22:33:44:55");
  start_wifi_station();
  struct stat st;
  ASSERT_EQ(::stat(real(wpa_supplicant_conf_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds pass phrases";
  std::string out = wpa_supplicant_reads(wpa_supplicant_conf_path);
  if (skipped_) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(out.find("Failed to read or parse configuration"), std::string::npos) << out;
  EXPECT_NE(out.find("id=0 ssid='office'"), std::string::npos) << out;
  EXPECT_NE(out.find("id=1 ssid='guests'"), std::string::npos) << out;
  EXPECT_EQ(out.find("id=2"), std::string::npos) << "the hostile profile never reached the daemon\n" << out;
  EXPECT_EQ(commands({"/usr/sbin/wpa_supplicant"}),
            std::vector<std::string>{"/usr/sbin/wpa_supplicant -Dnl80211,wext -iwlan0 -c /tmp/wpa_supplicant.conf -d -B"});
}

TEST_F(wifi_files, hostapd_accepts_the_hotspot_file) {
  // The rows reach the upper limits: a pass phrase of 63 characters and a name of 32 bytes. A name
  // of 33 bytes is among the refused ones in the next test.
  struct row {
    const char* name;
    std::string essid, psk;
    uint32_t channel;
    std::string hw;
  } rows[] = {
      {"defaults", "AP_Encoder", "90537194", 6, "g"},
      {"5 GHz, longest pass phrase", "Encoder 5G", std::string(63, 'p'), 36, "a"},
      {"32-byte name", std::string(32, 'n'), "pass phrase with blanks", 11, "g"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    emu::lay_hostapd_template(hostapd_template_path);
    hotspot(r.essid, r.psk, r.channel, r.hw);
    ASSERT_TRUE(write_hostapd_conf());
    std::string written = file(hostapd_conf_path);
    // The leading newline ties the match to the start of a line, so a commented-out setting or a
    // longer key ending in "ssid" does not count.
    EXPECT_NE(written.find("\nssid=" + r.essid + "\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\nchannel=" + std::to_string(r.channel) + "\n"), std::string::npos) << written;
    std::string out = hostapd_reads(hostapd_conf_path);
    if (skipped_) GTEST_SKIP() << "no private network namespace here";
    EXPECT_TRUE(hostapd_accepted(out)) << out;
  }
  // The judge tells a file hostapd refuses: a pass phrase of 7 written by hand.
  std::string bad = file(hostapd_conf_path);
  size_t at = bad.find("wpa_passphrase=");
  ASSERT_NE(at, std::string::npos);
  // The count stops before the newline, so the following settings stay on their own lines. Seven
  // characters is one below the WPA minimum of 8.
  bad.replace(at, bad.find('\n', at) - at, "wpa_passphrase=1234567");
  put_file("/tmp/hand_made.conf", bad);
  // No look at skipped_ is needed here, as a host without namespaces has already left the test in
  // the loop.
  EXPECT_FALSE(hostapd_accepted(hostapd_reads("/tmp/hand_made.conf")));
}

TEST_F(wifi_files, hostile_hotspot_values_never_reach_hostapd) {
  struct row {
    const char* name;
    std::string essid, psk;
    uint32_t channel;
    std::string hw;
  } rows[] = {
      {"line break in the name", "AP\nwpa=0", "90537194", 6, "g"},
      {"33-byte name", std::string(33, 'n'), "90537194", 6, "g"},
      {"empty name", "", "90537194", 6, "g"},
      {"pass phrase of 7", "AP_Encoder", "9053719", 6, "g"},
      {"no pass phrase", "AP_Encoder", "", 6, "g"},
      {"line break in the pass phrase", "AP_Encoder", "90537194\nwpa=0", 6, "g"},
      {"unknown band", "AP_Encoder", "90537194", 6, "g\nwpa=0"},
      {"no channel", "AP_Encoder", "90537194", 0, "g"},
  };
  emulate("wlan0 mac=02:00:00:00:00:20");
  // Wi-Fi is fitted, enabled and in access-point mode, so the row's bad value is what holds the
  // start back. With either flag at 0, start_wifi would do nothing and the rows would pass without
  // testing anything.
  box_cfg().wifi_dev_exist = box_cfg().wifi_enable = 1;
  box_cfg().wifi_ap_mode = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    emu::lay_hostapd_template(hostapd_template_path);
    hotspot(r.essid, r.psk, r.channel, r.hw);
    // Cleared for each row, so a command found below belongs to that row.
    platform::clear_command_journal();
    testing::internal::CaptureStdout();
    start_wifi();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(file_exists(real(hostapd_conf_path)));
    // front() is evaluated only when the check fails, and then the journal has an entry.
    EXPECT_TRUE(journal().empty()) << journal().front();
    if (!r.psk.empty()) {
      EXPECT_EQ(log.find(r.psk), std::string::npos) << log;
    }
  }
}

TEST_F(wifi_files, the_template_is_kept_for_the_next_start) {
  emu::lay_hostapd_template(hostapd_template_path);
  std::string template_text = file(hostapd_template_path);
  hotspot("first", "90537194");
  ASSERT_TRUE(write_hostapd_conf());
  EXPECT_NE(file(hostapd_conf_path).find("\nssid=first\n"), std::string::npos);
  // The second name can only land in the file if the first write left the template usable; the
  // comparison below then shows it unchanged to the byte.
  hotspot("second", "90537194");
  ASSERT_TRUE(write_hostapd_conf());
  EXPECT_NE(file(hostapd_conf_path).find("\nssid=second\n"), std::string::npos);
  EXPECT_EQ(file(hostapd_template_path), template_text);
  // Without its template the hotspot is not started on an empty file.
  ::unlink(real(hostapd_template_path).c_str());
  // The file written for "second" is still there, so the false result is what tells the caller not
  // to start on old settings.
  EXPECT_FALSE(write_hostapd_conf());
}

}  // namespace
