// Interface queries against the emulated board's interfaces, which the
// board's "net" control command changes.
#include "device/net/if_queries.h"
#include "device/net/wifi_status.h"
#include "core/xml_writer.h"
#include "device/device_services.h"
#include "platform/host/emu_control.h"

#include <algorithm>
#include "tests/device_net/net_fixture.h"

namespace {

using interface_queries = net_fixture;

// Looks up MAC, IPv4, IPv6, link state and gateways by interface name, on interfaces the tests
// reshape with "net set" and "net del". The fixture resets the board before each test, leaving
// eth0 without wlan0 or usb0, so a test that needs another interface adds it first. Results come
// back through out parameters, and a failed MAC lookup leaves the caller's text as it was.
TEST_F(interface_queries, built_in_board_has_only_eth0) {
  uint8_t mac[6];
  ASSERT_TRUE(get_if_mac(mac, "eth0"));
  std::string text;
  ASSERT_TRUE(get_if_mac_text("eth0", text));
  EXPECT_EQ(text, "00:08:08:0A:1B:66");
  uint64_t address = 0;
  ASSERT_TRUE(get_if_ipv4(address, "eth0"));
  EXPECT_EQ(ip_to_text(uint32_t(address)), "192.168.1.100");
  // The address sits in a 64-bit variable; its upper half must be zero, or the cast to uint32_t
  // above would drop something.
  EXPECT_EQ(address >> 32, 0u);
  EXPECT_EQ(guess_gateway("eth0"), "192.168.1.1");
  for (const char* absent : {"wlan0", "usb0"}) {
    // Reloaded on each pass, so a failed lookup that clears or overwrites its output shows up.
    text = "(kept)";
    EXPECT_FALSE(get_if_mac_text(absent, text)) << absent;
    EXPECT_EQ(text, "(kept)");
    EXPECT_FALSE(get_if_ipv4(address, absent));
    EXPECT_EQ(guess_gateway(absent), "0.0.0.0");
  }
}

TEST_F(interface_queries, control_command_changes_the_table) {
  emulate("wlan0 mac=02:aa:bb:cc:dd:ee ip=10.20.30.40 netmask=255.255.0.0 broadcast=10.20.255.255 link=0");
  std::string text;
  ASSERT_TRUE(get_if_mac_text("wlan0", text));
  EXPECT_EQ(text, "02:AA:BB:CC:DD:EE");
  uint64_t mask = 0, bcast = 0;
  ASSERT_TRUE(get_if_netmask(mask, "wlan0"));
  ASSERT_TRUE(get_if_broadcast(bcast, "wlan0"));
  EXPECT_EQ(ip_to_text(uint32_t(mask)), "255.255.0.0");
  EXPECT_EQ(ip_to_text(uint32_t(bcast)), "10.20.255.255");
  EXPECT_EQ(get_link_state("wlan0"), 0);
  EXPECT_EQ(get_link_state("eth0"), 1);
  // eth9 was never added and reads 0, the same as wlan0 with its link down: a caller cannot tell
  // the two apart by this value.
  EXPECT_EQ(get_link_state("eth9"), 0);

  // A changed field keeps the others; "del" takes the interface away.
  emulate("wlan0 ip=10.20.30.41");
  EXPECT_EQ(guess_gateway("wlan0"), "10.20.30.1");
  ASSERT_TRUE(get_if_mac_text("wlan0", text));
  EXPECT_EQ(text, "02:AA:BB:CC:DD:EE");
  EXPECT_EQ(emu::control("net del wlan0").compare(0, 3, "ok "), 0);
  EXPECT_FALSE(get_if_mac_text("wlan0", text));

  // Malformed words are refused and change nothing.
  for (const char* bad : {"net set eth0 ip=1.2.3", "net set eth0 mac=zz", "net set eth0 ipv6=fe80::1/129",
                          "net set eth0 colour=red", "net lease eth0 1.2.3.4 255.0.0.0 gw"})
    EXPECT_EQ(emu::control(bad).compare(0, 6, "error "), 0) << bad;
  // The guess follows eth0's address, so a half-applied "ip=1.2.3" would show here.
  EXPECT_EQ(guess_gateway("eth0"), "192.168.1.1");
}

TEST_F(interface_queries, ipv6_lists_come_from_the_proc_pipelines) {
  emulate("eth0 ipv6=fe80::208:8ff:fe0a:1b66/64 ipv6=2001:db8:0:1::5/60 ipv6=fd00::1/128 "
          "gw6=fe80::1 gw6=2001:db8::ff");
  // A second interface with its own address and gateway shows that the lists are filtered by name:
  // neither may turn up among eth0's.
  emulate("wlan0 mac=02:00:00:00:00:09 ipv6=fe80::9/64 gw6=fe80::99");
  std::vector<ipv6_address_entry> addresses;
  get_ipv6_addresses(addresses, "eth0");
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0].address, "fe80::208:8ff:fe0a:1b66");
  EXPECT_EQ(addresses[0].prefix_len, 64);  // "40" in the table
  // The lone zero group, given as 0, comes back as 0000, while db8 and 1 lose their leading zeros.
  // The comparison is on text, so this spelling matters.
  EXPECT_EQ(addresses[1].address, "2001:db8:0000:1::5");
  EXPECT_EQ(addresses[1].prefix_len, 60);  // "3c"
  EXPECT_EQ(addresses[2].address, "fd00::1");
  EXPECT_EQ(addresses[2].prefix_len, 128);  // "80"
  std::vector<std::string> gateways;
  get_ipv6_gateways(gateways, "eth0");
  EXPECT_EQ(gateways, (std::vector<std::string>{"fe80::1", "2001:db8::ff"}));

  // The configuration's network view shows them through the installed facts.
  install_device_facts();
  xml_writer w;
  config_network_xml(w);
  std::string xml = w.take();
  EXPECT_NE(xml.find("fe80::208:8ff:fe0a:1b66"), std::string::npos) << xml;
  EXPECT_NE(xml.find("2001:db8::ff"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("fe80::99"), std::string::npos) << "wlan0's gateway is not eth0's";

  // The exact pipelines are compared. The route one keeps lines whose destination is 32 zeros with
  // prefix length 00, which is the IPv6 default route.
  const auto cmds = journal();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "cat /proc/net/if_inet6 | grep eth0"), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      "cat /proc/net/ipv6_route | grep '^00000000000000000000000000000000 00' | grep eth0"),
            cmds.end());
}

TEST_F(interface_queries, route_table_gateway_of_an_interface) {
  emulate("eth0 gateway=192.168.1.254");
  uint32_t gw = 0;
  ASSERT_TRUE(get_proc_default_gateway(gw, "eth0"));
  EXPECT_EQ(ip_to_text(gw), "192.168.1.254");
  gw = 77;
  // A table without a matching line still counts as success, so the caller has to preset gw and
  // check whether it changed; 77 is such a preset.
  ASSERT_TRUE(get_proc_default_gateway(gw, "usb0"));
  EXPECT_EQ(gw, 77u);  // no line: untouched
}

}  // namespace
