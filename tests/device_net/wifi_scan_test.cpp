// Wi-Fi station status and the scan list served as XML, from the emulated
// station's wpa_cli answers.
#include "tests/device_net/net_fixture.h"

namespace {

// Feeds canned wpa_cli answers to the station code and checks the status fields, the scan list and
// the commands sent. A scan takes two calls, wifi_scan to start it and wifi_scan_results to fetch
// and parse the answer into a stored XML document, which get_wifi_scan_xml then returns. The
// fixture clears that document before each test, so the list starts empty. Both Wi-Fi flags have
// to be set, or no command is run.
class wifi_station : public net_fixture {
 protected:
  void station_fitted() {
    emulate("wlan0 mac=02:00:00:00:00:20 ip=192.168.20.23 netmask=255.255.255.0");
    box_cfg().wifi_dev_exist = box_cfg().wifi_enable = 1;
  }
};

TEST_F(wifi_station, canned_scan_becomes_the_ap_list) {
  station_fitted();
  // Before the first results the reader still gets a complete document with no entries, not an
  // empty string.
  EXPECT_EQ(get_wifi_scan_xml(), "<wifi>\r\n</wifi>\r\n");
  wifi_scan();
  wifi_scan_results();
  // The hidden network (empty ssid) is left out without using up a number;
  // the escaped name is decoded and the markup in a name escaped.
  EXPECT_EQ(get_wifi_scan_xml(),
            "<wifi>\r\n"
            "<ap id=\"0\">\r\n<mac>00:11:22:33:44:55</mac>\r\n<frequency>2437</frequency>\r\n<level>-45</level>\r\n"
            "<ssid>office</ssid>\r\n</ap>\r\n"
            "<ap id=\"1\">\r\n<mac>66:77:88:99:aa:bb</mac>\r\n<frequency>5180</frequency>\r\n<level>-67</level>\r\n"
            "<ssid>Caf\xC3\xA9 net</ssid>\r\n</ap>\r\n"
            "<ap id=\"2\">\r\n<mac>12:34:56:78:9a:bc</mac>\r\n<frequency>2462</frequency>\r\n<level>-71</level>\r\n"
            "<ssid>&lt;lab &amp; &quot;guests&quot;&gt;</ssid>\r\n</ap>\r\n"
            "</wifi>\r\n");
  // Both reads of the list leave no trace here: the getter serves the stored document and does not
  // ask wpa_cli.
  auto cmds = commands({"/usr/sbin/wpa_cli"});
  EXPECT_EQ(cmds, (std::vector<std::string>{"/usr/sbin/wpa_cli -iwlan0 scan", "/usr/sbin/wpa_cli -iwlan0 scan_r"}));
}

TEST_F(wifi_station, rows_that_are_not_listed) {
  station_fitted();
  struct row {
    const char* name;
    // A listed row has exactly five tab-separated fields, a 17-character bssid and a non-empty
    // ssid. A row with four fields is skipped, while "garbage", with a single field, ends the
    // parsing, so the valid row after it is lost.
    std::string results;
    std::string want_aps;
  } rows[] = {
      {"16-character bssid, 4 and 6 fields, empty ssid; numbering skips them",
       "bssid / frequency / signal level / flags / ssid\n"
       "00:11:22:33:44:5\t2437\t-45\t[ESS]\tshort\n"
       "00:11:22:33:44:56\t2437\t-45\tfour fields\n"
       "00:11:22:33:44:57\t2437\t-45\t[ESS]\tsix\textra\n"
       "00:11:22:33:44:58\t2437\t-45\t[ESS]\t\n"
       "00:11:22:33:44:59\t2412\t-50\t[ESS]\tkept\n",
       "<ap id=\"0\">\r\n<mac>00:11:22:33:44:59</mac>\r\n<frequency>2412</frequency>\r\n<level>-50</level>\r\n"
       "<ssid>kept</ssid>\r\n</ap>\r\n"},
      {"a short row ends the list",
       "bssid / frequency / signal level / flags / ssid\n"
       "00:11:22:33:44:59\t2412\t-50\t[ESS]\tfirst\n"
       "garbage\n"
       "00:11:22:33:44:60\t2412\t-50\t[ESS]\tafter\n",
       "<ap id=\"0\">\r\n<mac>00:11:22:33:44:59</mac>\r\n<frequency>2412</frequency>\r\n<level>-50</level>\r\n"
       "<ssid>first</ssid>\r\n</ap>\r\n"},
      {"header only", "bssid / frequency / signal level / flags / ssid\n", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    emu::set_wpa_cli_answer("scan_r", r.results);
    // Called without a scan before it, since only the parsing of the canned answer is under test.
    wifi_scan_results();
    EXPECT_EQ(get_wifi_scan_xml(), "<wifi>\r\n" + r.want_aps + "</wifi>\r\n");
  }
  // Output without a line feed keeps the document before it.
  emu::set_wpa_cli_answer("scan_r", "FAIL");
  // The document that is kept comes from the header-only row, so it has no entries.
  wifi_scan_results();
  EXPECT_EQ(get_wifi_scan_xml(), "<wifi>\r\n</wifi>\r\n");
}

TEST_F(wifi_station, status_of_the_associated_station) {
  station_fitted();
  std::string state, ssid, ip, freq, level;
  get_wifi_status(state, ssid, ip, freq, level);
  EXPECT_EQ(state, "COMPLETED");
  EXPECT_EQ(ssid, "office");
  EXPECT_EQ(ip, "192.168.20.23");
  EXPECT_EQ(freq, "2437");
  EXPECT_EQ(level, "-45");
  // Two queries in this order: the bssid needed for the second comes out of the status answer.
  EXPECT_EQ(commands({"/usr/sbin/wpa_cli"}),
            (std::vector<std::string>{"/usr/sbin/wpa_cli -iwlan0 status",
                                      "/usr/sbin/wpa_cli -iwlan0 bss 00:11:22:33:44:55"}));
  std::string connected_ssid;
  EXPECT_TRUE(wifi_is_connected(connected_ssid));
  EXPECT_EQ(connected_ssid, "office");

  // A daemon answer whose bssid is not a MAC never reaches a command line.
  emu::set_wpa_cli_answer("status", "bssid=00:11:22:33:;reboot\nssid=\\x00\nwpa_state=ASSOCIATING\n");
  platform::clear_command_journal();
  // The bssid would become part of a shell command, so a malformed one stops the second query. The
  // state and ssid from the first answer are still delivered.
  get_wifi_status(state, ssid, ip, freq, level);
  EXPECT_EQ(state, "ASSOCIATING");
  // The ssid is a single zero byte in wpa_cli's escaped form, which is shown as a fixed text in
  // place of an unprintable name.
  EXPECT_EQ(ssid, "Hidden Network");
  EXPECT_EQ(commands({"/usr/sbin/wpa_cli"}), (std::vector<std::string>{"/usr/sbin/wpa_cli -iwlan0 status"}));
  EXPECT_FALSE(wifi_is_connected(connected_ssid));
}

TEST_F(wifi_station, nothing_runs_without_an_enabled_wifi_device) {
  struct row {
    // Each flag is tried without the other, as either one alone must not be enough to run wpa_cli.
    uint32_t exist, enable;
  } rows[] = {{0, 0}, {1, 0}, {0, 1}};
  for (const auto& r : rows) {
    box_cfg().wifi_dev_exist = r.exist;
    box_cfg().wifi_enable = r.enable;
    // With the device off the state is left as it was, so a caller has to initialise it before
    // asking.
    std::string state = "(kept)", ssid = "(kept)", ip, freq, level;
    get_wifi_status(state, ssid, ip, freq, level);
    EXPECT_EQ(state, "(kept)");
    EXPECT_FALSE(wifi_is_connected(ssid));
    wifi_scan();
    wifi_scan_results();
    EXPECT_EQ(get_wifi_scan_xml(), "<wifi>\r\n</wifi>\r\n");
    EXPECT_TRUE(commands({"/usr/sbin/wpa_cli"}).empty());
  }
}

}  // namespace
