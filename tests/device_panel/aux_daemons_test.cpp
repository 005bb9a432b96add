// The relay client's configuration file and the keep-alives of the relay
// client and the serial bridge, through the host-mode command journal.
#include "tests/device_panel/panel_fixture.h"

#include "device/daemons/aux_daemons.h"

#include <sys/stat.h>

namespace {

// Runs the keep-alive checks of the relay client and the serial bridge and compares the commands
// they journal. Both checks first ask ps whether the program is running; if not, they kill
// leftovers and start it when the settings allow. A command rule supplies the ps answer, so a test
// decides what seems to be running. The relay client also depends on a generated configuration
// file, whose content, permissions and refusal of bad values are tested separately.
class aux_daemons : public panel_fixture {
 protected:
  void relay(const std::string& addr, uint32_t port, uint32_t remote, const std::string& token) {
    box_config& b = box_cfg();
    ASSERT_TRUE(config_store_text(b.frp_server_addr, addr));
    ASSERT_TRUE(config_store_text(b.frp_token, token));
    b.frp_server_port = port;
    b.frp_remote_port = remote;
  }
  // The process list as ps would print it for the program.
  void process_list(const std::string& program, const std::string& text) {
    // The rule is keyed by the start of the ps command, without the second grep that the checks
    // append. The text is captured by value because the rule outlives this call.
    platform::add_command_rule("ps | grep '" + program + "'", [text](const std::string&, std::string& out) {
      out += text;
      return 0;
    });
  }
  // The rules go before the base fixture is torn down, so that a faked process list does not
  // answer in a later test. Tests that added no rule come through here too.
  void TearDown() override {
    platform::remove_command_rule("ps | grep 'frpc'");
    platform::remove_command_rule("ps | grep 'remserial'");
    panel_fixture::TearDown();
  }
};

TEST_F(aux_daemons, relay_configuration_fills_the_first_of_each_placeholder) {
  struct row {
    const char* name;
    const char* tmpl;  // nullptr: no template
    const char* want;
  };
  const std::vector<row> rows = {
      {"every placeholder once",
       "[common]\nserver_addr = %%frp_server_addr%%\nserver_port = %%frp_server_port%%\ntoken = %%frp_token%%\n"
       "[web]\nremote_port = %%frp_remote_port%%\n",
       "[common]\nserver_addr = relay.example.net\nserver_port = 7000\ntoken = s3cr.t-T0ken\n"
       "[web]\nremote_port = 6001\n"},
      {"a second token placeholder stays", "a=%%frp_token%%\nb=%%frp_token%%\n", "a=s3cr.t-T0ken\nb=%%frp_token%%\n"},
      {"no template: an empty file", nullptr, ""},
  };
  // The settings stay the same for all rows; the template alone changes. The output file is not
  // removed between rows, so the last row also shows that old content is replaced by an empty
  // file.
  relay("relay.example.net", 7000, 6001, "s3cr.t-T0ken");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(real("/tmp/frpc.txt").c_str());
    if (r.tmpl) put_file("/tmp/frpc.txt", r.tmpl);
    ASSERT_TRUE(write_frpc_ini());
    EXPECT_EQ(file("/tmp/frpc.ini"), r.want);
    struct stat st;
    ASSERT_EQ(::stat(real("/tmp/frpc.ini").c_str(), &st), 0);
    // The mask leaves just the permission bits, and 0600 lets the owner alone read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the relay token";
  }
}

// Values that would break the file's lines or its quoting are refused: the
// file is not written and the client is not started with it.
TEST_F(aux_daemons, relay_settings_that_do_not_fit_the_file_are_refused) {
  struct row {
    const char* name;
    std::string addr;
    uint32_t port, remote;
    std::string token;
  };
  const std::vector<row> rows = {
      {"line break in the address", "relay.example.net\n[evil]", 7000, 6001, "tok"},
      {"quote in the address", "relay\"x", 7000, 6001, "tok"},
      {"empty address", "", 7000, 6001, "tok"},
      {"line break in the token", "relay.example.net", 7000, 6001, "tok\nadmin_port = 7500"},
      {"carriage return in the token", "relay.example.net", 7000, 6001, "tok\r"},
      {"quote in the token", "relay.example.net", 7000, 6001, "to\"k"},
      {"server port 0", "relay.example.net", 0, 6001, "tok"},
      {"remote port past 65535", "relay.example.net", 7000, 70000, "tok"},
  };
  // The template has no port placeholders, so the two port rows are refused for the values
  // themselves and not for anything filled in.
  put_file("/tmp/frpc.txt", "server_addr = %%frp_server_addr%%\ntoken = %%frp_token%%\n");
  // With the switch at 0 check_frpc does nothing, and every row would pass without testing the
  // refusal.
  box_cfg().frp_enable = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(real("/tmp/frpc.ini").c_str());
    box_config& b = box_cfg();
    {
      // Stored directly: the setters refuse line breaks, this checks the
      // generator's own guard.
      config_lock lock(config_mutex());
      b.frp_server_addr = r.addr;
      b.frp_token = r.token;
    }
    b.frp_server_port = r.port;
    b.frp_remote_port = r.remote;
    platform::clear_command_journal();
    testing::internal::CaptureStdout();
    check_frpc();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(::access(real("/tmp/frpc.ini").c_str(), F_OK) == 0);
    // The ps and killall lines do not start with this path, so they may appear; a start of the
    // client may not.
    EXPECT_TRUE(commands_starting("/tmp/frpc").empty());
    // The plain token "tok" is skipped because it is part of the word "token", which a harmless
    // log message may contain. The longer tokens are distinctive enough to search for.
    if (r.token.size() > 3) {
      EXPECT_EQ(log.find(r.token), std::string::npos) << "the token is never logged";
    }
  }
}

TEST_F(aux_daemons, relay_client_is_kept_running) {
  // The settings must be valid here, since refused ones keep the client from starting.
  relay("10.9.8.7", 7000, 6001, "tok");
  struct row {
    const char* name;
    uint32_t enable;
    const char* list;  // nullptr: nothing running
    std::vector<std::string> want;
  };
  // The second grep removes the first one's own entry from the process list, which would otherwise
  // look like a running client.
  const std::string ps = "ps | grep 'frpc' | grep -v 'grep'";
  const std::string twenty = "  811 root      frpc";  // 20 characters
  // Guards the edge case: 20 characters of ps output still count as nothing running, while the
  // full process line in the last row is longer and counts. An edit to the text that changes its
  // length stops the test here.
  ASSERT_EQ(twenty.size(), 20u);
  const std::vector<row> rows = {
      {"switched off: nothing asked", 0, nullptr, {}},
      {"not running: killed and started", 1, nullptr, {ps, "killall frpc", "/tmp/frpc -c /tmp/frpc.ini &"}},
      {"20 characters count as not running", 1, twenty.c_str(), {ps, "killall frpc", "/tmp/frpc -c /tmp/frpc.ini &"}},
      {"running: left alone", 1, "  811 root      1364 S    /tmp/frpc -c /tmp/frpc.ini\n", {ps}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Removes the answer of the row before, so that a row without a list really finds nothing
    // running.
    platform::remove_command_rule("ps | grep 'frpc'");
    if (r.list) process_list("frpc", r.list);
    box_cfg().frp_enable = r.enable;
    platform::clear_command_journal();
    check_frpc();
    EXPECT_EQ(journal(), r.want);
  }
}

TEST_F(aux_daemons, serial_bridge_mode_picks_the_command) {
  const std::string ps = "ps | grep 'remserial' | grep -v 'grep'";
  const std::string server = "./remserial -p 2000 -s \"115200 raw\" /dev/ttyS2 &";
  struct row {
    const char* name;
    // -1 is off and does not even ask ps. 1 is the server. 0 is a client of the remote server, or
    // the server if none is named. Another mode falls back to the server too, but starts nothing
    // once a remote server is set.
    int32_t mode;
    const char* remote;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {"off", -1, "10.0.0.9", {}},
      {"server", 1, "10.0.0.9", {ps, "killall remserial", server}},
      {"client of the remote server", 0, "10.0.0.9",
       {ps, "killall remserial", "./remserial -r 10.0.0.9 -p 2000 -s \"115200 raw\" /dev/ttyS2 &"}},
      {"client without a remote server: server", 0, "", {ps, "killall remserial", server}},
      {"other mode without a remote server: server", 2, "", {ps, "killall remserial", server}},
      {"other mode with a remote server: nothing starts", 2, "10.0.0.9", {ps, "killall remserial"}},
      {"a remote server that is not a host: nothing starts", 0, "10.0.0.9;reboot", {ps, "killall remserial"}},
      {"a remote server with a command: nothing starts", 0, "$(reboot)", {ps, "killall remserial"}},
  };
  // These two values appear in the expected commands as -p 2000 and "115200 raw".
  box_cfg().remserial_tcp_port = 2000;
  box_cfg().remserial_baudrate = 115200;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    box_cfg().remserial_server_mode = r.mode;
    {
      config_lock lock(config_mutex());
      box_cfg().remserial_remote_server = r.remote;
    }
    platform::clear_command_journal();
    check_remserial();
    // Where a bad remote server or an unknown mode starts nothing, the old process is still
    // killed, so no bridge is left running with earlier settings.
    EXPECT_EQ(journal(), r.want);
  }
}

TEST_F(aux_daemons, a_running_bridge_is_left_alone) {
  box_cfg().remserial_server_mode = 1;
  process_list("remserial", "  901 root      1364 S    ./remserial -p 2000\n");
  check_remserial();
  // One ps query and no killall: a bridge that is found running is not interrupted.
  EXPECT_EQ(journal(), std::vector<std::string>{"ps | grep 'remserial' | grep -v 'grep'"});
}

}  // namespace
