// Time zone, NTP client, host name and mDNS, and the telnet policy.
#include "core/log.h"
#include "device/device_services.h"
#include "device/time_names.h"
#include "tests/device_net/net_fixture.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Sets configuration fields, calls the function that applies them and checks the result in the
// command journal, the emulated processes or the process's own TZ variable. Tests that go through
// several cases clear the journal before each, so that each is judged by its own commands. The
// class saves and restores TZ because applying a zone changes the environment of the whole test
// process, which would otherwise carry over into later tests.
class time_names : public net_fixture {
 protected:
  void SetUp() override {
    net_fixture::SetUp();
    const char* tz = std::getenv("TZ");
    // Keeps an unset TZ apart from an empty one, since the C library treats them differently;
    // TearDown unsets it in the first case.
    had_tz_ = tz != nullptr;
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    if (tz) saved_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) ::setenv("TZ", saved_tz_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    net_fixture::TearDown();
  }
  bool had_tz_ = false;
  std::string saved_tz_;
};

// The C library is the peer: local time follows the zone at once, with no
// further call from whoever takes it.
TEST_F(time_names, time_zone_sets_tz_and_local_time_follows) {
  struct row {
    int32_t zone;
    const char* tz;
    int local_hour;  // at 12:00 UTC
  } rows[] = {{8, "UTC-8:00", 20}, {0, "UTC-0:00", 12}, {-5, "UTC+5:00", 7}, {-12, "UTC+12:00", 0}, {13, "UTC-13:00", 1}};
  // The sign in TZ is the reverse of the setting, as POSIX counts hours west of UTC. Zone 8
  // becomes "UTC-8:00", and 12:00 UTC reads 20; zone 13 passes midnight and reads 1.
  for (const auto& r : rows) {
    box_cfg().time_zone = r.zone;
    apply_time_zone();
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), r.tz);
    // Subtracting the remainder of 86400 gives midnight UTC and 12 * 3600 adds twelve hours, so
    // the result is noon UTC whatever the start value.
    time_t noon = 1700000000 - 1700000000 % 86400 + 12 * 3600;
    struct tm local;
    // localtime_r is not required by POSIX to reread TZ, so apply_time_zone itself has to make the
    // C library take up the new zone.
    ASSERT_NE(::localtime_r(&noon, &local), nullptr);
    EXPECT_EQ(local.tm_hour, r.local_hour) << r.tz;
    // The log's next line is stamped in the new zone, within the same second too.
    auto stamp_now = [] {
      time_t now = std::time(nullptr);
      struct tm t;
      char text[32] = "";
      if (::localtime_r(&now, &t)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
      return std::string(text);
    };
    // Taken before and after the log call, because the second may turn over between them; the
    // logged stamp may match either.
    std::string before = stamp_now();
    testing::internal::CaptureStdout();
    log_info("zone %s", r.tz);
    std::string line = testing::internal::GetCapturedStdout();
    std::string after = stamp_now();
    std::string stamp = line.substr(0, before.size());
    EXPECT_TRUE(stamp == before || stamp == after) << line << " against " << before;
  }
}

TEST_F(time_names, ntp_client_is_restarted_once_per_start) {
  box_cfg().ntp_enable = 1;
  set_text(box_cfg().ntp_server, "pool.ntp.org");
  start_ntp();
  ASSERT_EQ(emu::emulated_processes().size(), 1u);
  // The process number is kept for the second start, which must kill exactly this client.
  int first = emu::emulated_processes()[0].first;
  // No kill is expected here, as the ps lookup finds no running client on the first start.
  EXPECT_EQ(commands({"ps", "kill", "ntpd"}),
            (std::vector<std::string>{"ps | grep 'ntpd' | grep -v 'grep'", "ntpd -p pool.ntp.org &"}));

  platform::clear_command_journal();
  set_text(box_cfg().ntp_server, "192.0.2.123");
  start_ntp();
  EXPECT_EQ(commands({"ps", "kill", "ntpd"}),
            (std::vector<std::string>{"ps | grep 'ntpd' | grep -v 'grep'", "kill -9 " + std::to_string(first),
                                      "ntpd -p 192.0.2.123 &"}));
  ASSERT_EQ(emu::emulated_processes().size(), 1u);
  EXPECT_EQ(emu::emulated_processes()[0].second, "ntpd -p 192.0.2.123");

  // Switched off, or a server that is not a host: the running client stays.
  struct row {
    uint32_t enable;
    const char* server;
  } rows[] = {{0, "pool.ntp.org"}, {1, "pool.ntp.org;reboot"}, {1, "a b"}, {1, ""}, {1, "$(reboot)"}};
  for (const auto& r : rows) {
    platform::clear_command_journal();
    box_cfg().ntp_enable = r.enable;
    set_text(box_cfg().ntp_server, r.server);
    start_ntp();
    // A refused case stops before the ps lookup; if the check came after the kill, a bad server
    // name would leave the box without a client.
    EXPECT_TRUE(commands({"ps", "kill", "ntpd"}).empty()) << r.server;
    EXPECT_EQ(emu::emulated_processes().size(), 1u);
  }
}

// Letters, digits and hyphens stay, and other characters are dropped. Runs of hyphens shrink to
// one and those at the ends go, so "-a---b-" becomes "a-b". If nothing is left, as with ";;;", no
// command runs.
TEST_F(time_names, host_name_is_sanitised_before_the_command) {
  struct row {
    const char* hostname;
    uint32_t mdns;
    std::vector<std::string> want;
  } rows[] = {
      {"Box-1", 0, {"hostname Box-1"}},
      {"My_Box 2", 0, {"hostname MyBox2"}},
      {"box;reboot", 0, {"hostname boxreboot"}},
      {"-a---b-", 0, {"hostname a-b"}},
      {"$(halt)", 0, {"hostname halt"}},
      {";;;", 0, {}},
      {"Encoder", 1, {"hostname Encoder", "/tmp/dbus/bin/dbus-daemon --system", "/tmp/avahi/sbin/avahi-daemon &"}},
  };
  for (const auto& r : rows) {
    platform::clear_command_journal();
    set_text(box_cfg().hostname, r.hostname);
    box_cfg().mdns_enable = r.mdns;
    apply_hostname_and_mdns();
    // The "/tmp/" prefix picks up the two mDNS daemons. The order counts: dbus-daemon has to start
    // before avahi-daemon, which uses it.
    EXPECT_EQ(commands({"hostname", "/tmp/"}), r.want) << r.hostname;
  }
  set_text(box_cfg().hostname, "Box-1");
  EXPECT_EQ(get_mdns_name(), "Box-1.local");
}

TEST_F(time_names, telnet_runs_by_policy_and_wired_address) {
  struct row {
    uint32_t mode;
    const char* ip;
    const char* want;
  } rows[] = {
      {2, "8.8.8.8", "telnetd &"},          {1, "192.168.1.168", "telnetd &"},   {1, "10.0.0.5", "telnetd &"},
      {1, "8.8.8.8", "killall telnetd"},    {0, "192.168.1.168", "killall telnetd"},
      {7, "192.168.1.168", "killall telnetd"},
  };
  for (const auto& r : rows) {
    platform::clear_command_journal();
    box_cfg().telnetd_enable = r.mode;
    set_text(box_cfg().ip, r.ip);
    apply_telnetd();
    EXPECT_EQ(commands({"telnetd", "killall"}), std::vector<std::string>{r.want}) << r.mode << " " << r.ip;
  }
  // With DHCP the leased address decides.
  box_cfg().dhcp_enable = 1;
  box_cfg().telnetd_enable = 1;
  // The static address left by the last row is private and would start telnetd in mode 1. The
  // leased one is public, so the expected killall proves that the lease was used. The line ending
  // must not disturb the check.
  put_file("/tmp/eth0_dhcp_ip", "203.0.113.9\r\n");
  platform::clear_command_journal();
  apply_telnetd();
  EXPECT_EQ(commands({"telnetd", "killall"}), std::vector<std::string>{"killall telnetd"});
}

}  // namespace
