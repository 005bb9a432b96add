// The reachability probe against the emulated network: which targets it
// pings, in which order, and the internet status it ends with.
#include "tests/device_panel/panel_fixture.h"

#include "core/log.h"
#include "platform/clock.h"
#include "platform/host/emu_control.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// A clock whose sleeps return at once and add up, so a probe that finds
// nothing answering takes no wall time and its pauses can be counted.
class counting_clock : public platform::clock_source {
 public:
  int64_t monotonic_us() override { return slept_.load(); }
  int64_t realtime_us() override { return 1700000000LL * 1000000 + slept_.load(); }
  void sleep_us(int64_t us) override { slept_ += us; }
  int64_t slept_ms() const { return slept_.load() / 1000; }

 private:
  std::atomic<int64_t> slept_{0};
};

const std::vector<std::string> host_pings = {
    "ping www.baidu.com -4 -c 2 -W 2",  "ping www.qq.com -4 -c 2 -W 2",   "ping www.163.com -4 -c 2 -W 2",
    "ping www.google.com -4 -c 2 -W 2", "ping www.bing.com -4 -c 2 -W 2", "ping www.cloudflare.com -4 -c 2 -W 2"};
const std::vector<std::string> resolver_pings = {
    "ping 114.114.114.114 -4 -c 2 -W 2", "ping 223.5.5.5 -4 -c 2 -W 2", "ping 8.8.8.8 -4 -c 2 -W 2",
    "ping 1.1.1.1 -4 -c 2 -W 2"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class reachability_probe : public panel_fixture {
 protected:
  void SetUp() override {
    panel_fixture::SetUp();
    platform::set_clock(&clock_);
  }
  void TearDown() override {
    reset_ping_status();
    platform::set_clock(nullptr);
    emu::install_ping();
    panel_fixture::TearDown();
  }
  // A static wired gateway that the lease tracker makes the default route.
  void default_gateway(const std::string& gateway) {
    ASSERT_TRUE(config_store_text(box_cfg().gateway, gateway));
    request_network_apply();
    network_apply();
    ASSERT_EQ(get_default_gateway(), gateway);
  }
  counting_clock clock_;
};

// One probe per row: the emulated network decides how far out pings answer.
TEST_F(reachability_probe, states_follow_how_far_the_network_answers) {
  struct row {
    const char* name;
    emu::internet_reach reach;
    std::vector<std::pair<std::string, int>> answers;  // per-target overrides
    const char* gateway;                               // "" : no default route
    int want_state;
    std::vector<std::string> want_pings;
    int want_pause_ms;
  };
  const std::vector<row> rows = {
      {"internet reachable: the first name answers", emu::internet_reach::reachable, {}, "192.168.1.1", 1,
       {host_pings[0]}, 0},
      {"a later name answers", emu::internet_reach::down, {{"www.163.com", 1}}, "192.168.1.1", 1,
       {host_pings[0], host_pings[1], host_pings[2]}, 400},
      {"names fail, the first resolver answers", emu::internet_reach::dns_failed, {}, "192.168.1.1", 2,
       concat({host_pings, {resolver_pings[0]}}), 1200},
      {"only the third resolver answers", emu::internet_reach::down, {{"8.8.8.8", 1}}, "192.168.1.1", 2,
       concat({host_pings, {resolver_pings[0], resolver_pings[1], resolver_pings[2]}}), 1800},
      {"only the gateway answers", emu::internet_reach::lan_only, {}, "192.168.1.1", 3,
       concat({host_pings, resolver_pings, {"ping 192.168.1.1 -4 -c 2 -W 2"}}), 2400},
      {"the gateway does not answer", emu::internet_reach::down, {}, "192.168.1.1", 4,
       concat({host_pings, resolver_pings, {"ping 192.168.1.1 -4 -c 2 -W 2"}}), 2400},
      {"no default route: no gateway ping", emu::internet_reach::lan_only, {}, "", 4,
       concat({host_pings, resolver_pings}), 2400},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset_lease_tracker();
    emu::ping_reset();
    emu::set_internet_reach(r.reach);
    for (const auto& [target, answers] : r.answers) emu::set_ping_answer(target, answers);
    if (*r.gateway) default_gateway(r.gateway);
    else ASSERT_TRUE(config_store_text(box_cfg().gateway, "0.0.0.0"));
    platform::clear_command_journal();
    int64_t before = clock_.slept_ms();

    ping_status probe;
    EXPECT_EQ(probe.state(), -1);
    probe.run();
    EXPECT_EQ(probe.state(), r.want_state);
    EXPECT_EQ(commands_starting("ping"), r.want_pings);
    EXPECT_EQ(clock_.slept_ms() - before, r.want_pause_ms);
  }
}

// A static wired address: bring-up gives eth0 its route and no lease ever
// changes, so no poll of the lease tracker chooses one. The probe still pings
// the gateway of that route.
TEST_F(reachability_probe, a_static_address_pings_its_configured_gateway) {
  box_config& b = box_cfg();
  b.dhcp_enable = 0;
  ASSERT_TRUE(config_store_text(b.ip, "192.168.1.168"));
  ASSERT_TRUE(config_store_text(b.gateway, "192.168.1.1"));
  emu::set_internet_reach(emu::internet_reach::lan_only);
  network_apply();  // the timer's poll: nothing changed
  platform::clear_command_journal();
  ping_status probe;
  probe.run();
  EXPECT_EQ(probe.state(), 3) << "LAN Only: the gateway answered";
  EXPECT_EQ(commands_starting("ping"), concat({host_pings, resolver_pings, {"ping 192.168.1.1 -4 -c 2 -W 2"}}));
}

TEST_F(reachability_probe, runs_only_when_both_switches_are_on) {
  struct row {
    uint32_t ping_status_enable, net_check;
    bool runs;
  };
  for (const row& r : {row{1, 1, true}, row{0, 1, false}, row{1, 0, false}, row{0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << "ping_status_enable " << r.ping_status_enable << " net_check " << r.net_check);
    reset_ping_status();
    platform::clear_command_journal();
    box_cfg().ping_status_enable = r.ping_status_enable;
    box_cfg().net_check = r.net_check;
    start_ping_status();
    for (int i = 0; r.runs && i < 5000 && get_ping_status() == -1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(get_ping_status(), r.runs ? 1 : -1);
    EXPECT_EQ(!commands_starting("ping").empty(), r.runs);
  }
}

// A probe that is still out is never doubled, and its result shows only once
// it has finished; the next check after that starts a new probe.
TEST_F(reachability_probe, a_running_probe_is_not_doubled) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> pings{0};
  platform::add_command_rule("ping", [&](const std::string&, std::string&) {
    ++pings;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
    return 0;
  });
  ping_status probe;
  probe.check();
  while (pings.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(probe.running(), 1);
  probe.check();  // still out: nothing happens
  probe.check();
  EXPECT_EQ(probe.running(), 1);
  EXPECT_EQ(probe.state(), -1);  // the previous result stays while a probe runs
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 5000 && probe.state() == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(probe.state(), 1);
  EXPECT_EQ(pings.load(), 1);

  {
    std::lock_guard<std::mutex> lock(m);
    release = false;  // the next probe waits at its first ping
  }
  testing::internal::CaptureStdout();
  int threshold = log_get_threshold();
  log_set_threshold(log_level_debug);
  // The finished probe is joined (within the check's short wait) and a new one starts.
  for (int i = 0; i < 5000 && pings.load() < 2; ++i) {
    probe.check();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  log_set_threshold(threshold);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pings.load(), 2);
  EXPECT_EQ(probe.running(), 1);
  EXPECT_NE(log.find("ping done 0"), std::string::npos) << log;
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  probe.join();
}

// What reaches the ping command line is an address or a plain host name; a
// gateway text from a lease file that is neither runs nothing.
TEST_F(reachability_probe, targets_that_are_not_hosts_are_refused) {
  for (const char* bad : {"1.2.3.4;reboot", "$(reboot)", "host name", "-f", "", "a\nb"}) {
    SCOPED_TRACE(bad);
    platform::clear_command_journal();
    EXPECT_NE(ping_host(bad), 0);
    EXPECT_TRUE(journal().empty());
  }
  EXPECT_EQ(ping_host("10.0.0.1"), 0);
  EXPECT_EQ(journal(), std::vector<std::string>{"ping 10.0.0.1 -4 -c 2 -W 2"});
}

TEST(icmp_checksum, matches_the_internet_checksum) {
  struct row {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t want;  // in network byte order, as it goes into the header
  };
  const std::vector<row> rows = {
      // The worked example of RFC 1071: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2.
      {"RFC 1071 example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, uint16_t(~0xddf2 & 0xffff)},
      {"echo request header of zeros", {0x08, 0, 0, 0, 0, 0, 0, 0}, 0xf7ff},
      {"odd length pads the last byte with zero", {0x08, 0, 0, 0, 0, 0, 0, 0, 0x01}, 0xf6ff},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint16_t> words((r.bytes.size() + 1) / 2, 0);
    std::memcpy(words.data(), r.bytes.data(), r.bytes.size());
    uint16_t sum = icmp_checksum(words.data(), int(r.bytes.size()));
    uint8_t wire[2];
    std::memcpy(wire, &sum, 2);
    EXPECT_EQ((wire[0] << 8) | wire[1], r.want);
  }
}

}  // namespace

namespace {

// The "internet" knob of the board's control channel, as a person turns it:
// which kinds of target answer a ping at each setting.
TEST_F(reachability_probe, internet_knob_decides_which_targets_answer) {
  struct row {
    const char* knob;
    int name, public_address, gateway;  // 0 answered
  };
  const std::vector<row> rows = {
      {"reachable", 0, 0, 0},
      {"dns-failed", 1, 0, 0},
      {"lan-only", 1, 1, 0},
      {"down", 1, 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.knob);
    EXPECT_EQ(emu::control(std::string("internet ") + r.knob), std::string("ok internet ") + r.knob);
    EXPECT_EQ(ping_host("www.example.com"), r.name);
    EXPECT_EQ(ping_host("9.9.9.9"), r.public_address);
    EXPECT_EQ(ping_host("192.168.1.1"), r.gateway);
  }
  EXPECT_EQ(emu::control("internet answer 9.9.9.9 1"), "ok ping 9.9.9.9 answers");
  EXPECT_EQ(ping_host("9.9.9.9"), 0);
  EXPECT_EQ(emu::control("internet answer 9.9.9.9 auto"), "ok ping 9.9.9.9 follows the knob");
  EXPECT_NE(ping_host("9.9.9.9"), 0);
  EXPECT_EQ(emu::control("internet sideways").compare(0, 6, "error "), 0);
}

}  // namespace
