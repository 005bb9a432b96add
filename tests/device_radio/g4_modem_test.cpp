// The 4G modem against the emulated board's fake modem: bring-up, the
// timer's polls and what the status shows, per modem behaviour.
#include "platform/host/emulator/emu_serial.h"
#include "servers/device_queries.h"
#include "tests/device_radio/radio_fixture.h"
#include "tests/support/stdout_capture.h"

#include <algorithm>
#include <atomic>
#include <unistd.h>

namespace {

// Fixture for the modem tests. The fake modem logs what it hears as "port command", so a test can
// tell ttyUSB0, which carries dialling and polls, from ttyUSB2, which carries the context
// commands. The tests drive the modem code and then wait on that log or on the status.
class g4_modem : public radio_fixture {
 protected:
  void SetUp() override {
    radio_fixture::SetUp();
    install_device_queries();  // the status as the servers read it
  }
  // Plugs in the fake modem and sets both switches that start_g4 needs, plus a valid APN. It has
  // to run before start_g4, and a test that wants other settings overwrites them after this call.
  void modem_fitted(emu::modem_scenario scenario) {
    std::string err;
    ASSERT_TRUE(emu::modem_plug(scenario, err)) << err;
    box_cfg().g4_dev_exist = 1;
    box_cfg().g4_enable = 1;
    ASSERT_TRUE(config_store_text(box_cfg().g4_apn, "internet"));
  }

  // Commands the fake modem received on a port that begin with a prefix.
  static std::vector<std::string> heard(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : emu::modem_commands())
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
  }

  // One poll of the timer thread, once the modem has heard it and its
  // answer (if any) has had time to arrive.
  void poll(void (*query)(), const std::string& command) {
    // The count is taken before the query, so an earlier poll with the same command cannot end the
    // wait. The wait shows that the modem heard the command; callers still wait separately for the
    // parsed answer to reach the status.
    size_t before = heard("ttyUSB0 " + command).size();
    query();
    ASSERT_TRUE(eventually([&] { return heard("ttyUSB0 " + command).size() > before; })) << command;
  }

  g4_status_view status() {
    g4_status_view v;
    // A preset mode makes an untouched field visible: with a silent modem the query leaves this
    // text as it is.
    v.mode = "unchanged";
    device_query::get_g4_status(v);
    return v;
  }
};

TEST_F(g4_modem, scenarios_as_the_status_shows_them) {
  // The length of dial_states sets how many polls a row makes. When the modem answers, dials is
  // the one from start-up plus one for each 0: hang_up has {1, 0, 1}, so 1 + 1 = 2, and no_sim has
  // {0, 0}, so 1 + 2 = 3. A silent modem reports no state, so its 0 causes no redial.
  struct row {
    emu::modem_scenario scenario;
    std::string imei;
    std::string mode;
    int signal;
    std::vector<int> dial_states;  // after each dial-state poll
    int last_error;
    size_t dials;      // dial commands the modem heard in the end
    size_t contexts;   // context commands on the second port
  } rows[] = {
      {emu::modem_scenario::normal, emu::modem_imei, "\"LTE\"", 52, {1, 1}, 0, 1, 3},
      {emu::modem_scenario::split_lines, emu::modem_imei, "\"LTE\"", 52, {1, 1}, 0, 1, 3},
      {emu::modem_scenario::no_sim, emu::modem_imei, "\"NOSERVICE\"", 0, {0, 0}, 10, 3, 3},
      {emu::modem_scenario::hang_up, emu::modem_imei, "\"LTE\"", 52, {1, 0, 1}, 0, 2, 3},
      // A silent modem: start-up goes on after its time limits, with no IMEI
      // and one context command, and the status keeps its start values.
      {emu::modem_scenario::silent, "", "unchanged", 0, {0}, 0, 1, 1},
  };
  install_device_queries();
  for (const auto& r : rows) {
    SCOPED_TRACE(emu::modem_scenario_name(r.scenario));
    modem_fitted(r.scenario);
    platform::clear_command_journal();
    start_g4();
    EXPECT_EQ(device_query::get_g4_imei(), r.imei);
    // Each context command was written before start-up went on; the modem
    // may still be reading the last one.
    EXPECT_TRUE(eventually([&] { return heard("ttyUSB2 AT+CGDCONT=").size() >= r.contexts; }));
    // The wait above ends as soon as enough commands are there; this equality also rejects one too
    // many.
    EXPECT_EQ(heard("ttyUSB2 AT+CGDCONT=").size(), r.contexts);
    if (r.contexts == 3) {
      EXPECT_EQ(heard("ttyUSB2 AT+CGDCONT=")[2], "ttyUSB2 AT+CGDCONT=2,\"IP\",\"internet\"");
    }
    // The start-up dial must be in the log before the polls begin, or its late arrival would be
    // counted as a redial.
    ASSERT_TRUE(eventually([] { return !heard("ttyUSB0 AT^NDISDUP").empty(); }));
    poll(g4_query_signal, "AT^HCSQ?");
    if (r.scenario != emu::modem_scenario::silent) {
      EXPECT_TRUE(eventually([&] { return status().signal == r.signal && status().mode == r.mode; }));
    }
    for (size_t i = 0; i < r.dial_states.size(); ++i) {
      // Taken before the poll, because the redial can follow as soon as the modem's answer is
      // read.
      size_t dials_before = heard("ttyUSB0 AT^NDISDUP").size();
      poll(g4_query_dial_state, "AT^NDISSTATQRY?");
      if (r.scenario == emu::modem_scenario::silent) {
        // No answer will come that could be waited for, so a fixed pause gives a wrong state
        // change time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      } else if (r.dial_states[i] == 0) {
        // A link reported down is dialled again at once.
        EXPECT_TRUE(eventually([&] { return heard("ttyUSB0 AT^NDISDUP").size() > dials_before; }));
      } else {
        EXPECT_TRUE(eventually([&] { return status().dial_state == 1; }));
      }
      EXPECT_EQ(status().dial_state, r.dial_states[i]) << "poll " << i;
    }
    g4_status_view s = status();
    EXPECT_EQ(s.mode, r.mode);
    EXPECT_EQ(s.signal, r.signal);
    EXPECT_TRUE(eventually([&] { return status().last_error == r.last_error; }));
    EXPECT_EQ(heard("ttyUSB0 AT^NDISDUP").size(), r.dials);
    EXPECT_EQ(g4_is_connected(), r.dial_states.back() == 1);
    // The interface and its DHCP client come up in every case.
    auto ifconfig = commands({"ifconfig usb0", "udhcpc -i usb0"});
    ASSERT_GE(ifconfig.size(), 2u);
    EXPECT_EQ(ifconfig[0], "ifconfig usb0 up");
    // Rows share one modem log and one modem state. Without this clean-up the next row's exact
    // counts would include this row's commands, and its status would start from old values.
    tty_close_all();
    emu::modem_unplug();
    emu::modem_clear_commands();
    g4_reset();
  }
}

TEST_F(g4_modem, a_dropped_link_is_redialled_and_its_online_time_starts_again) {
  modem_fitted(emu::modem_scenario::hang_up);
  start_g4();
  ASSERT_TRUE(eventually([] { return !heard("ttyUSB0 AT^NDISDUP").empty(); }));
  platform::manual_clock clock;
  // Start-up has run on the normal clock; from here on the online time moves only through
  // advance_ms.
  platform::set_clock(&clock);
  ASSERT_TRUE(file("/tmp/usb0_dhcp_ip").size() > 0) << "the DHCP client got a lease";
  // Drops the start-up commands, so the single udhcpc expected below can only be the restart after
  // the link was lost.
  platform::clear_command_journal();

  poll(g4_query_dial_state, "AT^NDISSTATQRY?");
  ASSERT_TRUE(eventually([&] { return status().dial_state == 1; }));
  clock.advance_ms(30000);
  EXPECT_EQ(status().online_seconds, 30);

  poll(g4_query_dial_state, "AT^NDISSTATQRY?");
  ASSERT_TRUE(eventually([&] { return heard("ttyUSB0 AT^NDISDUP").size() == 2; }));
  EXPECT_TRUE(eventually([&] { return commands({"udhcpc -i usb0"}).size() == 1; }));
  EXPECT_EQ(status().dial_state, 0);
  EXPECT_EQ(status().online_seconds, 0);
  // The DHCP client was stopped by its pid and started again.
  auto dhcp = commands({"kill -9", "udhcpc -i usb0"});
  ASSERT_EQ(dhcp.size(), 2u);
  // Only the first eight characters are compared, since the pid after them differs from run to
  // run.
  EXPECT_EQ(dhcp[0].compare(0, 8, "kill -9 "), 0);

  // These 7 seconds pass while the link is down and must not count. It comes back at 37 s and is
  // read at 42 s, so the online time is 5, not 12 or 42.
  clock.advance_ms(7000);
  poll(g4_query_dial_state, "AT^NDISSTATQRY?");
  ASSERT_TRUE(eventually([&] { return status().dial_state == 1; }));
  clock.advance_ms(5000);
  EXPECT_EQ(status().online_seconds, 5);
}

TEST_F(g4_modem, nothing_happens_without_an_enabled_modem) {
  struct row {
    uint32_t dev_exist, enable;
  } rows[] = {{0, 1}, {1, 0}, {0, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "dev_exist " << r.dev_exist << " enable " << r.enable);
    modem_fitted(emu::modem_scenario::normal);
    // Overwrites the switches that modem_fitted has just set to 1; in each row at least one of
    // them is off.
    box_cfg().g4_dev_exist = r.dev_exist;
    box_cfg().g4_enable = r.enable;
    platform::clear_command_journal();
    start_g4();
    g4_query_signal();
    g4_query_dial_state();
    // That nothing happens cannot be waited for, so the modem gets a short while in which a stray
    // command would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(emu::modem_commands().empty());
    EXPECT_FALSE(tty_is_open(0));
    emu::modem_unplug();
  }
}

TEST_F(g4_modem, dial_command_and_what_reaches_the_log) {
  // The login goes into the dial command only if APN, user and password are all filled and none
  // would break the quoting or the line. Otherwise the whole login is left out, auth type
  // included, and the bare AT^NDISDUP=1,1 is sent.
  struct row {
    const char* name;
    std::string apn, user, password;
    uint32_t auth;
    std::string want;  // as the modem hears it
  } rows[] = {
      {"full login", "internet", "box", "s3cret-pass", 2, "AT^NDISDUP=1,1,\"internet\",\"box\",\"s3cret-pass\",2"},
      {"two of three", "internet", "box", "", 1, "AT^NDISDUP=1,1"},
      {"no login", "", "", "", 0, "AT^NDISDUP=1,1"},
      {"quote in the password", "internet", "box", "pw\",\"x\"", 2, "AT^NDISDUP=1,1"},
      {"line break in the user", "internet", "box\r\nAT+CFUN=0", "s3cret-pass", 2, "AT^NDISDUP=1,1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    modem_fitted(emu::modem_scenario::normal);
    // Set straight into the record, as a value that bypassed the setters'
    // checks would be.
    {
      config_lock lock(config_mutex());
      box_cfg().g4_apn = r.apn;
      box_cfg().g4_username = r.user;
      box_cfg().g4_password = r.password;
    }
    box_cfg().g4_auth_type = r.auth;
    stdout_capture taken;
    start_g4();
    ASSERT_TRUE(eventually([] { return !heard("ttyUSB0 AT^NDISDUP").empty(); }));
    std::string log = taken.text();
    EXPECT_EQ(heard("ttyUSB0 AT^NDISDUP"), std::vector<std::string>{"ttyUSB0 " + r.want});
    // Searching for an empty string succeeds at position 0, so a row without a password has to
    // skip this check.
    if (!r.password.empty()) {
      EXPECT_EQ(log.find(r.password), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("CFUN"), std::string::npos) << log;
    for (const auto& c : emu::modem_commands()) EXPECT_EQ(c.find("CFUN"), std::string::npos) << c;
    tty_close_all();
    emu::modem_unplug();
    emu::modem_clear_commands();
    g4_reset();
  }
}

TEST_F(g4_modem, an_apn_that_would_break_the_command_is_not_sent) {
  modem_fitted(emu::modem_scenario::normal);
  {
    config_lock lock(config_mutex());
    // The quote would close the APN field and the line break would start a second command,
    // AT+CFUN=0.
    box_cfg().g4_apn = "x\"\r\nAT+CFUN=0\r\n";
  }
  start_g4();
  // The dial shows that start-up went on without the context commands, so an empty ttyUSB2 log
  // does not just mean that it was read too early.
  ASSERT_TRUE(eventually([] { return !heard("ttyUSB0 AT^NDISDUP").empty(); }));
  EXPECT_TRUE(heard("ttyUSB2").empty());
  for (const auto& c : emu::modem_commands()) EXPECT_EQ(c.find("CFUN"), std::string::npos) << c;
}

// A modem the test scripts itself, for answers the fake modem does not give.
class scripted_port {
 public:
  explicit scripted_port(const std::string& answer, bool hang_up_after = false) {
    std::string err;
    ok_ = emu::serial_device_create("/dev/ttyUSB0", dev_, err);
    if (!ok_) return;
    // The worker holds its answer back until it has heard a whole line, then writes it once. The
    // answer is captured by value because the constructor's reference may be gone by then.
    worker_ = std::thread([this, answer, hang_up_after] {
      std::string heard;
      char c;
      while (heard.find('\n') == std::string::npos && ::read(dev_.master, &c, 1) == 1) heard.push_back(c);
      if (::write(dev_.master, answer.data(), answer.size()) < 0) return;
      if (hang_up_after) {
        // Leaves the reader time to take the digits before the port disappears.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        emu::serial_device_remove(dev_);
      }
    });
  }
  ~scripted_port() {
    // The worker uses dev_, so it must finish before the device is removed; destroying a thread
    // that is still joinable would also end the program.
    if (worker_.joinable()) worker_.join();
    emu::serial_device_remove(dev_);
  }
  bool ok() const { return ok_; }

 private:
  emu::serial_device dev_;
  bool ok_ = false;
  std::thread worker_;
};

TEST_F(g4_modem, imei_is_the_first_long_run_of_digits) {
  // Seven digits are too short to be an IMEI and are passed over, while eleven are enough. A run
  // also counts when the port goes away before any line end follows it.
  struct row {
    const char* name;
    std::string answer;
    bool hang_up;
    std::string want;
  } rows[] = {
      {"echo, IMEI, OK", "AT+GSN\r\r\n866123045678901\r\n\r\nOK\r\n", false, "866123045678901"},
      {"a short run first", "AT+GSN\r\r\n1234567\r\n356938035643809\r\nOK\r\n", false, "356938035643809"},
      {"the line goes after the digits", "\r\n35693803564", true, "35693803564"},
      {"only short runs, then silence", "\r\n+CME ERROR: 10\r\n", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scripted_port port(r.answer, r.hang_up);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(g4_read_imei(), r.want);
  }
}

TEST_F(g4_modem, answer_lines_are_assembled_and_parsed) {
  // Only a line feed ends a line and a carriage return is dropped: "3", CR, "0", CR, LF gives
  // error 30, where ending at the first CR would give 3.
  struct row {
    const char* name;
    std::vector<std::string> pieces;
    std::string mode;
    int signal, dial_state, last_error;
  } rows[] = {
      {"signal in one piece", {"^HCSQ: \"LTE\",52,40,155,20\r\n"}, "\"LTE\"", 52, 0, 0},
      {"signal split inside the prefix", {"^HC", "SQ: \"WCDMA\"", ",31\r", "\n"}, "\"WCDMA\"", 31, 0, 0},
      {"a CR alone does not end a line", {"+CME ERROR: 3\r", "0\r\n"}, "", 0, 0, 30},
      {"mode without a signal", {"^HCSQ: \"NOSERVICE\"\n"}, "\"NOSERVICE\"", 0, 0, 0},
      {"other lines change nothing", {"OK\r\n", "^NDISSTAT: 1,,,\"IPV4\"\r\n", "ERROR\r\n", "\r\n"}, "", 0, 0, 0},
      {"a state query answer without fields", {"^NDISSTATQRY:\r\n"}, "", 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    g4_reset();
    for (const auto& piece : r.pieces)
      for (char c : piece) g4_on_byte(uint8_t(c));
    std::string mode;
    // The start values of -1 show that get_g4_status really writes each field, even where 0 is
    // expected.
    int signal = -1, dial = -1, error = -1;
    int64_t online = -1;
    get_g4_status(mode, signal, dial, online, error);
    EXPECT_EQ(mode, r.mode);
    EXPECT_EQ(signal, r.signal);
    EXPECT_EQ(dial, r.dial_state);
    EXPECT_EQ(error, r.last_error);
    EXPECT_EQ(online, 0);
  }
  EXPECT_TRUE(journal().empty()) << "no answer here started anything";
}

TEST_F(g4_modem, traffic_counters_past_four_gibibytes) {
  std::string err;
  ASSERT_TRUE(emu::modem_plug(emu::modem_scenario::normal, err)) << err;
  // A second interface whose name begins with usb0. Together with the unlisted "usb" it shows that
  // names are matched whole, not by prefix.
  emulate("usb01 mac=02:00:00:00:00:31");
  const uint64_t gib = uint64_t(1) << 30;
  // Both counts are beyond 32 bits. Received bytes come to 5 * 1048576 + 3 = 5242883 KB; the last
  // 1000 bytes are less than one KB and are cut off.
  emu::modem_set_traffic(5 * gib + 3 * 1024 + 1000, 6 * gib);
  install_device_queries();
  struct row {
    const char* ifname;
    uint64_t rx, tx;
  } rows[] = {
      {"usb0", 5 * (gib >> 10) + 3, 6 * (gib >> 10)},
      {"usb01", 0, 0},
      {"usb", 77, 88},  // not listed: the caller's values stay
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ifname);
    uint64_t rx = 77, tx = 88;
    get_if_traffic_kb(r.ifname, rx, tx);
    EXPECT_EQ(rx, r.rx);
    EXPECT_EQ(tx, r.tx);
  }
  // The status report's reading, through the servers' query.
  uint64_t rx = 1, tx = 1;
  device_query::get_if_traffic_kb("usb0", rx, tx);
  EXPECT_EQ(rx, 5 * (gib >> 10) + 3);
  for (const auto& c : journal()) EXPECT_EQ(c, "cat /proc/net/dev") << "no interface name on a command line";
}

}  // namespace
