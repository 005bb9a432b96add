// Wired bring-up: the exact command lines each wired setting journals, the
// resolver file, DHCP client control, and values that must never reach a
// command line.
#include "device/device_services.h"
#include "tests/device_net/net_fixture.h"

#include <functional>

namespace {

using wired_bringup = net_fixture;
using lines = std::vector<std::string>;

// Checks the commands that wired network setup puts in the journal. The tables change the box
// configuration, run start_network and compare the command list in exact order, so an extra,
// missing or moved command fails a row. Other tests call the routing, resolver and DHCP client
// functions directly and look at the files and emulated processes they leave. The three constants
// are the lines that the default settings produce, and most rows are written as differences from
// them.
const char* const static_ip = "ifconfig eth0 192.168.1.168 netmask 255.255.255.0";
// Deleting comes before adding, and does not depend on the new gateway: the row with a refused
// gateway still expects this line, without the add.
const char* const route_del = "route del default gw 0.0.0.0 dev eth0";
const char* const route_add = "route add default gw 192.168.1.1 dev eth0";

TEST_F(wired_bringup, each_setting_journals_its_commands) {
  struct row {
    const char* name;
    std::function<void(box_config&)> set;
    lines want;
  } rows[] = {
      {"static defaults (MAC equal to the interface's, other case)", [](box_config&) {},
       {static_ip, route_del, route_add}},
      {"another MAC", [](box_config& b) { b.mac = "02:11:22:33:44:55"; },
       {"ifconfig eth0 hw ether 02:11:22:33:44:55", "ifconfig eth0 up", static_ip, route_del, route_add}},
      {"MAC of zeros keeps the interface's", [](box_config& b) { b.mac = "00:00:00:00:00:00"; },
       {static_ip, route_del, route_add}},
      {"second address",
       [](box_config& b) {
         // The second address goes on the alias eth0:0, after the main address and before the
         // routes.
         b.additional_enable = 1;
         b.additional_ip = "192.168.2.5";
         b.additional_mask = "255.255.0.0";
       },
       {static_ip, "ifconfig eth0:0 192.168.2.5 netmask 255.255.0.0", route_del, route_add}},
      {"second address equal to the first",
       [](box_config& b) {
         // This is the default main address, so no alias is configured although the switch is on.
         b.additional_enable = 1;
         b.additional_ip = "192.168.1.168";
       },
       {static_ip, route_del, route_add}},
      {"second address 0.0.0.0", [](box_config& b) { b.additional_enable = 1; },
       {static_ip, route_del, route_add}},
      {"second address switched off", [](box_config& b) { b.additional_ip = "192.168.2.5"; },
       {static_ip, route_del, route_add}},
      {"static IPv6", [](box_config& b) { b.ipv6_mode = 2; },
       {static_ip, route_del, route_add, "ifconfig eth0 add fd00:0000:0000:0000:0192:0168:0001:0168/64",
        "route -A inet6 add default gw fe80::1 dev eth0"}},
      {"IPv6 mode 1 configures none", [](box_config& b) { b.ipv6_mode = 1; }, {static_ip, route_del, route_add}},
      {"IPv6 mode 0 configures none", [](box_config& b) { b.ipv6_mode = 0; }, {static_ip, route_del, route_add}},
      {"DHCP after the static address", [](box_config& b) { b.dhcp_enable = 1; },
       {static_ip, route_del, route_add, "udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0 -x hostname:Encoder &"}},
      {"no gateway: the interface's address ending in .1",
       [](box_config& b) {
         b.ip = "10.9.8.7";
         b.gateway = "0.0.0.0";
       },
       {"ifconfig eth0 10.9.8.7 netmask 255.255.255.0", route_del, "route add default gw 10.9.8.1 dev eth0"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The framework has already run SetUp for the first row and runs TearDown after the last, so
    // the calls stay paired in this order.
    TearDown();  // each row on a fresh root
    SetUp();
    {
      // The inner block releases the configuration lock before start_network runs.
      config_lock lock(config_mutex());
      r.set(box_cfg());
    }
    start_network();
    EXPECT_EQ(commands(), r.want);
  }
}

// A refused value drops just the commands that would carry it, and the rest of the bring-up goes
// on. A bad address loses the ifconfig line, for example, while both route lines still run.
TEST_F(wired_bringup, hostile_values_are_refused_before_any_command) {
  struct row {
    const char* name;
    std::function<void(box_config&)> set;
    lines want;
  } rows[] = {
      {"address with a blank", [](box_config& b) { b.ip = "192.168.1.5 up"; }, {route_del, route_add}},
      {"netmask with a command", [](box_config& b) { b.netmask = "255.255.255.0;reboot"; }, {route_del, route_add}},
      {"MAC with a command", [](box_config& b) { b.mac = "02:11:22:33:44:55;reboot"; },
       {static_ip, route_del, route_add}},
      {"gateway with a command", [](box_config& b) { b.gateway = "192.168.1.1 && reboot"; }, {static_ip, route_del}},
      {"second address with a command",
       [](box_config& b) {
         b.additional_enable = 1;
         b.additional_ip = "10.0.0.1`reboot`";
       },
       {static_ip, route_del, route_add}},
      {"IPv6 address and gateway with commands",
       [](box_config& b) {
         b.ipv6_mode = 2;
         b.ipv6 = "fd00::1 $(reboot)";
         b.ipv6_gateway = "fe80::1|reboot";
       },
       {static_ip, route_del, route_add}},
      {"host name with a command, sent to the DHCP server",
       [](box_config& b) {
         // The host name is filtered, not refused: the semicolon is dropped, box;halt becomes
         // boxhalt, and the DHCP client still starts.
         b.dhcp_enable = 1;
         b.hostname = "box;halt";
       },
       {static_ip, route_del, route_add, "udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0 -x hostname:boxhalt &"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();  // each row on a fresh root
    SetUp();
    {
      config_lock lock(config_mutex());
      r.set(box_cfg());
    }
    start_network();
    EXPECT_EQ(commands(), r.want);
    // The search leaves out the ampersand, because the DHCP client's own line ends with one to run
    // in the background.
    for (const auto& line : journal()) {
      EXPECT_EQ(line.find("reboot"), std::string::npos) << line;
      EXPECT_EQ(line.find(';'), std::string::npos) << line;
    }
  }
}

TEST_F(wired_bringup, guessed_gateway_stays_out_of_box_ini) {
  set_text(box_cfg().gateway, "0.0.0.0");
  start_network();
  EXPECT_EQ(wired_guessed_gateway(), "192.168.1.1");
  EXPECT_EQ(box_cfg().gateway, "0.0.0.0");
  ASSERT_TRUE(config_save());
  // The line breaks on both sides make the search match a whole line, not part of a longer key or
  // value.
  EXPECT_NE(file("/box/box.ini").find("\ngateway:0.0.0.0\n"), std::string::npos);
}

TEST_F(wired_bringup, interface_without_address_gets_the_broadcast_host_route) {
  wired_settings s = config_wired_settings();
  s.gateway = "0.0.0.0";
  // With no address there is nothing to guess a gateway from. Both interfaces lose their old
  // default route, but eth3 alone gets the broadcast host route.
  set_default_route(s, "eth3");
  set_default_route(s, "eth1");
  EXPECT_EQ(commands(), (lines{"route del default gw 0.0.0.0 dev eth3",
                               "route add -net 255.255.255.255 netmask 255.255.255.255 dev eth3 metric 1",
                               "route del default gw 0.0.0.0 dev eth1"}));
  EXPECT_EQ(wired_guessed_gateway(), "");
}

TEST_F(wired_bringup, resolver_file_from_the_static_servers) {
  struct row {
    const char* dns0;
    const char* dns1;
    const char* want;  // nullptr: the file keeps its content
  } rows[] = {
      {"8.8.8.8", "192.168.1.1", "nameserver 8.8.8.8\nnameserver 192.168.1.1\n"},
      {"8.8.8.8", "", "nameserver 8.8.8.8\n"},
      {"2001:4860:4860::8888", "", "nameserver 2001:4860:4860::8888\n"},
      {"", "8.8.4.4", nullptr},
      {"8.8.8.8 options", "", nullptr},
      {"8.8.8.8", "1.1.1.1 x", nullptr},
  };
  // The file is written whole or not at all: a bad second server also keeps a good first one out,
  // and an empty first server blocks a valid second. An empty second server is just left out.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.dns0) + "|" + r.dns1);
    // No row uses this server, so finding it afterwards proves that the file was left untouched.
    put_file("/etc/resolv.conf", "nameserver 9.9.9.9\n");
    write_static_resolv_conf(r.dns0, r.dns1);
    EXPECT_EQ(file("/etc/resolv.conf"), r.want ? r.want : "nameserver 9.9.9.9\n");
  }
}

TEST_F(wired_bringup, dhcp_client_start_and_stop) {
  ASSERT_EQ(start_udhcpc("eth0"), 0);
  int pid = read_udhcpc_pid("eth0");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(emu::emulated_processes().size(), 1u);
  EXPECT_EQ(emu::emulated_processes()[0].first, pid);
  // The emulated server's lease is where the tracker looks for it.
  EXPECT_EQ(file("/tmp/eth0_dhcp_ip"), "192.168.1.23\n");
  EXPECT_EQ(file("/tmp/eth0_dhcp_route"), "192.168.1.1\n");

  // Drops the start command, so that the comparison below sees what stop_udhcpc runs and nothing
  // else.
  platform::clear_command_journal();
  stop_udhcpc("eth0");
  EXPECT_EQ(commands(), (lines{"kill -9 " + std::to_string(pid)}));
  EXPECT_TRUE(emu::emulated_processes().empty());

  // The number may end with or without a line break. Empty or non-numeric content reads as 0,
  // meaning no process.
  struct row {
    const char* content;
    int pid;
  } rows[] = {{"4242\n", 4242}, {"", 0}, {"none\n", 0}, {"17", 17}};
  for (const auto& r : rows) {
    put_file("/tmp/pid_usb0", r.content);
    EXPECT_EQ(read_udhcpc_pid("usb0"), r.pid) << r.content;
  }
  ::unlink(real("/tmp/pid_usb0").c_str());
  platform::clear_command_journal();
  stop_udhcpc("usb0");
  // Without a pid file no kill may be issued: kill -9 0 would hit the caller's whole process
  // group.
  EXPECT_TRUE(commands().empty());
}

}  // namespace
