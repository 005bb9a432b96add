// The lease tracker: lease files under the root drive the interface address,
// the resolver file and the one default route.
#include "device/device_services.h"
#include "tests/device_net/net_fixture.h"

#include <functional>

namespace {

using lines = std::vector<std::string>;

// Writes DHCP lease files, runs one poll through network_apply and compares the ifconfig and route
// commands it issued, along with the resolver file. The tracker remembers between polls what it
// applied, so an unchanged lease issues nothing. A test that needs a repeat either calls
// reset_lease_tracker to drop that memory or request_network_apply to ask for an apply after a
// configuration change. Configuration flags decide which interfaces are followed, so they are set
// before the poll.
class lease_tracker : public net_fixture {
 protected:
  // An empty route or an empty dns list stands for a lease that offers none; the tests use this to
  // reach the fallback rules.
  void lease(const std::string& ifname, const std::string& ip, const std::string& mask, const std::string& route,
             const std::vector<std::string>& dns) {
    emu::write_lease_files(ifname, emu::dhcp_offer{ip, mask, route, dns});
  }
  lines apply() {
    // Cleared first, so the returned commands belong to this poll alone and not to the bring-up or
    // an earlier step.
    platform::clear_command_journal();
    network_apply();
    return commands({"ifconfig", "route"});
  }
  std::string resolver() const { return file("/etc/resolv.conf"); }
  // Sets both the exist and the enable flag for each device besides emulating its interface, since
  // leases of a device that is not fitted or is switched off are not followed.
  void wifi_and_4g_fitted() {
    emulate("wlan0 mac=02:00:00:00:00:20");
    emulate("usb0 mac=02:00:00:00:00:30");
    box_config& b = box_cfg();
    b.wifi_dev_exist = b.wifi_enable = 1;
    b.g4_dev_exist = b.g4_enable = 1;
  }
};

// The default route is deleted on all three interfaces, in this order, before one is added, so a
// route left on another interface cannot compete with the new one.
const lines route_dels = {"route del default gw 0.0.0.0 dev eth0", "route del default gw 0.0.0.0 dev usb0",
                          "route del default gw 0.0.0.0 dev wlan0"};

// Builds the expected sequence: the commands given, the three deletes, then the single add. The
// list is taken by value, so the caller's copy stays as it is.
lines with_route(lines before, const std::string& add) {
  before.insert(before.end(), route_dels.begin(), route_dels.end());
  before.push_back(add);
  return before;
}

// One wired DHCP lease followed through its changes, each step on the poll
// after it; changes come faster than a second apart.
TEST_F(lease_tracker, wired_lease_changes_are_applied_on_the_next_poll) {
  box_cfg().dhcp_enable = 1;
  struct step {
    const char* name;
    std::function<void()> change;
    lines want;
    const char* resolver;  // nullptr: unchanged from the step before
  };
  // The steps depend on their order, as each expectation is the difference from the state before.
  // A new address brings ifconfig and the route block; a new router or name server brings the
  // route block alone, even where the router is the same. Writing identical values again brings
  // nothing.
  std::vector<step> steps = {
      {"first lease", [&] { lease("eth0", "10.1.2.3", "255.255.255.0", "10.1.2.1", {"10.1.2.53", "8.8.4.4"}); },
       with_route({"ifconfig eth0 10.1.2.3 netmask 255.255.255.0"}, "route add default gw 10.1.2.1 dev eth0"),
       "nameserver 10.1.2.53\nnameserver 8.8.4.4\n"},
      {"quiet poll", [] {}, {}, nullptr},
      {"same lease written again", [&] { lease("eth0", "10.1.2.3", "255.255.255.0", "10.1.2.1", {"10.1.2.53", "8.8.4.4"}); },
       {}, nullptr},
      {"new router, same address", [&] { lease("eth0", "10.1.2.3", "255.255.255.0", "10.1.2.254", {"10.1.2.53", "8.8.4.4"}); },
       with_route({}, "route add default gw 10.1.2.254 dev eth0"), nullptr},
      {"new name server, same address", [&] { lease("eth0", "10.1.2.3", "255.255.255.0", "10.1.2.254", {"1.1.1.1"}); },
       with_route({}, "route add default gw 10.1.2.254 dev eth0"), "nameserver 1.1.1.1\n"},
      {"new address", [&] { lease("eth0", "10.1.2.4", "255.255.255.0", "10.1.2.254", {"1.1.1.1"}); },
       with_route({"ifconfig eth0 10.1.2.4 netmask 255.255.255.0"}, "route add default gw 10.1.2.254 dev eth0"),
       nullptr},
      {"lease gone: nothing applied", [&] { ::unlink(real("/tmp/eth0_dhcp_ip").c_str()); }, {}, nullptr},
  };
  std::string expected_resolver;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The write and the poll fall within moments of each other, so a check on whole-second file
    // times could miss the change.
    s.change();
    EXPECT_EQ(apply(), s.want);
    // A nullptr keeps the previous text as the expectation, so the file is still checked for
    // unwanted changes.
    if (s.resolver) expected_resolver = s.resolver;
    EXPECT_EQ(resolver(), expected_resolver);
  }
  // The address file is gone by now, yet the router of the last lease is still reported.
  EXPECT_EQ(get_default_gateway(), "10.1.2.254");
  // No poll runs between this write and the getters, so the new address must come from the lease
  // file and not from what was last applied.
  lease("eth0", "10.1.2.9", "255.255.255.0", "10.1.2.254", {"1.1.1.1"});
  EXPECT_EQ(get_eth0_ip(), "10.1.2.9");
  EXPECT_EQ(get_eth0_gateway(), "10.1.2.254");
}

// A DHCP client started by the bring-up gets the emulated server's lease.
TEST_F(lease_tracker, lease_from_the_started_dhcp_client) {
  box_cfg().dhcp_enable = 1;
  start_network();
  // start_network has already run the client, whose lease files are waiting. Its own commands are
  // not in this list because apply clears the journal before polling.
  EXPECT_EQ(apply(), with_route({"ifconfig eth0 192.168.1.23 netmask 255.255.255.0"},
                                "route add default gw 192.168.1.1 dev eth0"));
  EXPECT_EQ(resolver(), "nameserver 192.168.1.1\n");
  // The server hands out a new lease (the board's control command).
  ASSERT_EQ(emu::control("net lease eth0 192.168.7.40 255.255.255.0 192.168.7.1 192.168.7.1,9.9.9.9"),
            "ok lease eth0 192.168.7.40");
  EXPECT_EQ(apply(), with_route({"ifconfig eth0 192.168.7.40 netmask 255.255.255.0"},
                                "route add default gw 192.168.7.1 dev eth0"));
  EXPECT_EQ(resolver(), "nameserver 192.168.7.1\nnameserver 9.9.9.9\n");
}

// Each bad value is dropped by itself and the rest of the lease still counts. A bad address or
// netmask suppresses ifconfig but not the route or the resolver. A bad router suppresses the whole
// route block, deletes included, so the present default route is left alone.
TEST_F(lease_tracker, hostile_or_invalid_lease_values_reach_no_command) {
  box_cfg().dhcp_enable = 1;
  struct row {
    const char* name;
    const char* ip;
    const char* mask;
    const char* route;
    std::vector<std::string> dns;
    lines want;
    const char* resolver;
  } rows[] = {
      {"address with a command", "10.1.2.3; reboot", "255.255.255.0", "10.1.2.1", {"8.8.8.8"},
       with_route({}, "route add default gw 10.1.2.1 dev eth0"), "nameserver 8.8.8.8\n"},
      {"router with a command", "10.1.2.3", "255.255.255.0", "10.1.2.1 && reboot", {"8.8.8.8"},
       {"ifconfig eth0 10.1.2.3 netmask 255.255.255.0"}, "nameserver 8.8.8.8\n"},
      {"resolver lines that are not addresses", "10.1.2.3", "255.255.255.0", "10.1.2.1",
       {"8.8.8.8", "search evil.example", "options ndots:9", "", "9.9.9.9"},
       with_route({"ifconfig eth0 10.1.2.3 netmask 255.255.255.0"}, "route add default gw 10.1.2.1 dev eth0"),
       "nameserver 8.8.8.8\nnameserver 9.9.9.9\n"},
      {"netmask that is not contiguous", "10.1.2.3", "255.0.255.0", "10.1.2.1", {"8.8.8.8"},
       with_route({}, "route add default gw 10.1.2.1 dev eth0"), "nameserver 8.8.8.8\n"},
      {"empty address", "", "255.255.255.0", "10.1.2.1", {"8.8.8.8"},
       with_route({}, "route add default gw 10.1.2.1 dev eth0"), "nameserver 8.8.8.8\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one root and several repeat 10.1.2.3. Without the reset the tracker would see
    // the address as already applied and the third row would get no ifconfig.
    reset_lease_tracker();
    lease("eth0", r.ip, r.mask, r.route, r.dns);
    EXPECT_EQ(apply(), r.want);
    EXPECT_EQ(resolver(), r.resolver);
    // Searches the whole journal, not just the ifconfig and route lines that apply returns, so the
    // word is caught in other commands too.
    for (const auto& line : journal()) EXPECT_EQ(line.find("reboot"), std::string::npos) << line;
  }
}

// Orders 1 and 3 put the wired servers first, 0 and 2 put them last. Orders 2 and 3 also list the
// 4G router after the 4G name servers. The out-of-range 7 acts like 0.
TEST_F(lease_tracker, resolver_order_follows_g4_dns_order) {
  wifi_and_4g_fitted();
  lease("usb0", "10.64.0.9", "255.255.255.0", "10.64.0.254", {"10.64.0.1", "10.64.0.2"});
  lease("wlan0", "192.168.20.23", "255.255.255.0", "192.168.20.1", {"192.168.20.1"});
  const std::string g4 = "nameserver 10.64.0.1\nnameserver 10.64.0.2\n";
  const std::string router = "nameserver 10.64.0.254\n";
  const std::string wifi = "nameserver 192.168.20.1\n";
  const std::string wired = "nameserver 8.8.8.8\nnameserver 192.168.1.1\n";
  struct row {
    uint32_t order;
    std::string want;
  } rows[] = {
      {0, g4 + wifi + wired}, {1, wired + g4 + wifi}, {2, g4 + router + wifi + wired},
      {3, wired + g4 + router + wifi}, {7, g4 + wifi + wired},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.order);
    box_cfg().g4_dns_order = r.order;
    // The lease files stay the same from row to row; the reset makes the next poll write the
    // resolver file again under the new order.
    reset_lease_tracker();
    apply();
    EXPECT_EQ(resolver(), r.want);
  }
  // Without DHCP on the wired side an empty dns1 leaves no empty line.
  set_text(box_cfg().dns1, "");
  box_cfg().g4_dns_order = 1;
  request_network_apply();
  apply();
  EXPECT_EQ(resolver(), "nameserver 8.8.8.8\n" + g4 + wifi);
}

TEST_F(lease_tracker, default_route_goes_to_one_interface_by_route_order) {
  wifi_and_4g_fitted();
  struct row {
    const char* name;
    std::function<void(box_config&)> set;
    std::function<void()> leases;
    const char* want;  // the route add, nullptr: none at all
  } rows[] = {
      {"order 0 keeps the wired gateway", [](box_config& b) { b.route_order = 0; },
       [&] {
         // Both leases carry a router, so the expected wired gateway shows that order 0 passes
         // over them and not that they were lacking.
         lease("usb0", "10.64.0.9", "255.255.255.0", "10.64.0.254", {});
         lease("wlan0", "192.168.20.23", "255.255.255.0", "192.168.20.1", {});
       },
       "route add default gw 192.168.1.1 dev eth0"},
      {"order 1: the Wi-Fi station's lease router", [](box_config& b) { b.route_order = 1; },
       [&] {
         lease("usb0", "10.64.0.9", "255.255.255.0", "10.64.0.254", {});
         lease("wlan0", "192.168.20.23", "255.255.255.0", "192.168.20.1", {});
       },
       "route add default gw 192.168.20.1 dev wlan0"},
      {"order 1, Wi-Fi lease without a router: wired", [](box_config& b) { b.route_order = 1; },
       [&] { lease("wlan0", "192.168.20.23", "255.255.255.0", "", {}); },
       "route add default gw 192.168.1.1 dev eth0"},
      {"order 1, static Wi-Fi profile: its gateway",
       [](box_config& b) {
         b.route_order = 1;
         b.wifi_profiles[0].dhcp_enable = 0;
       },
       [] {}, "route add default gw 192.168.0.1 dev wlan0"},
      {"order 1 in access-point mode: wired",
       [](box_config& b) {
         b.route_order = 1;
         // The wlan0 lease below does have a router, but in access-point mode it is passed over
         // and the wired gateway is used.
         b.wifi_ap_mode = 1;
       },
       [&] { lease("wlan0", "192.168.20.23", "255.255.255.0", "192.168.20.1", {}); },
       "route add default gw 192.168.1.1 dev eth0"},
      {"order 2: the 4G lease router first", [](box_config& b) { b.route_order = 2; },
       [&] {
         lease("usb0", "10.64.0.9", "255.255.255.0", "10.64.0.254", {});
         lease("wlan0", "192.168.20.23", "255.255.255.0", "192.168.20.1", {});
       },
       "route add default gw 10.64.0.254 dev usb0"},
      {"no rule yields a gateway: routes untouched",
       [](box_config& b) {
         b.route_order = 0;
         // With wired DHCP on, a lease without a router does not fall back to the static gateway.
         // Nothing is left to add, so the deletes are skipped as well and the box keeps the route
         // it has.
         b.dhcp_enable = 1;
       },
       [&] { lease("eth0", "10.1.2.3", "255.255.255.0", "", {}); }, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Calling the hooks by hand drops the lease files and settings of the row before. The calls
    // stay paired, since the framework's own TearDown closes the last SetUp. The interfaces are
    // reset too, which is why they are fitted again afterwards.
    TearDown();  // each row on a fresh root
    SetUp();
    wifi_and_4g_fitted();
    {
      // The lock lives only in this block, so it is released before network_apply runs below.
      config_lock lock(config_mutex());
      r.set(box_cfg());
    }
    r.leases();
    request_network_apply();
    lines got = apply();
    lines routes;
    // Keeps the default-route commands; "route add default" and "route del default" are both 17
    // characters long. The ifconfig lines and the Wi-Fi subnet's "-net" routes are left out, as
    // they vary with the leases.
    for (const auto& line : got)
      if (line.compare(0, 17, "route add default") == 0 || line.compare(0, 17, "route del default") == 0)
        routes.push_back(line);
    EXPECT_EQ(routes, r.want ? with_route({}, r.want) : lines{});
  }
}

TEST_F(lease_tracker, associated_station_gets_its_subnet_route) {
  emulate("wlan0 mac=02:00:00:00:00:20");
  box_cfg().wifi_dev_exist = box_cfg().wifi_enable = 1;
  lease("wlan0", "192.168.20.23", "255.255.240.0", "192.168.20.1", {"192.168.20.1"});
  lines got = apply();
  // The subnet route comes after every other command, and its delete comes before its add so that
  // an earlier copy is replaced.
  EXPECT_EQ(lines(got.end() - 2, got.end()),
            (lines{"route del -net 192.168.16.0 netmask 255.255.240.0 dev wlan0 metric 0",
                   "route add -net 192.168.16.0 netmask 255.255.240.0 dev wlan0 metric 0"}));
  EXPECT_EQ(get_wifi_ip(), "192.168.20.23");
  EXPECT_EQ(get_wifi_netmask(), "255.255.240.0");
  EXPECT_EQ(get_wifi_gateway(), "192.168.20.1");

  // Not associated: no subnet route.
  emu::set_wpa_cli_answer("status", "wpa_state=SCANNING\nssid=\n");
  // The address changes from .23 to .24 to give this poll something to apply; with the old lease a
  // quiet poll would also show no subnet route. The new address lies in the same subnet, so the
  // text searched for still fits.
  lease("wlan0", "192.168.20.24", "255.255.240.0", "192.168.20.1", {"192.168.20.1"});
  for (const auto& line : apply()) EXPECT_EQ(line.find("-net 192.168.16.0"), std::string::npos) << line;

  // The lease file is still there, but the enable flag takes precedence and the address reads
  // 0.0.0.0.
  box_cfg().wifi_enable = 0;
  EXPECT_EQ(get_wifi_ip(), "0.0.0.0");
}

TEST_F(lease_tracker, guessed_wired_gateway_serves_the_route_but_is_not_saved) {
  set_text(box_cfg().gateway, "0.0.0.0");
  start_network();
  request_network_apply();
  EXPECT_EQ(apply(), with_route({}, "route add default gw 192.168.1.1 dev eth0"));
  ASSERT_TRUE(config_save());
  // The guess must stay out of the configuration: once saved, it would look like a configured
  // gateway and outlive a change of network.
  EXPECT_NE(file("/box/box.ini").find("\ngateway:0.0.0.0\n"), std::string::npos);
}

// Leases of interfaces that are absent, off or without DHCP are not followed.
TEST_F(lease_tracker, nothing_runs_for_interfaces_that_are_off) {
  lease("eth0", "10.1.2.3", "255.255.255.0", "10.1.2.1", {"8.8.8.8"});
  lease("wlan0", "192.168.20.23", "255.255.255.0", "192.168.20.1", {});
  lease("usb0", "10.64.0.9", "255.255.255.0", "10.64.0.254", {});
  // Valid lease files exist for all three interfaces, but the default configuration has wired DHCP
  // off and the other two devices not enabled.
  EXPECT_EQ(apply(), lines{});
  EXPECT_FALSE(file_exists(real("/etc/resolv.conf")));
}

}  // namespace

namespace {

// The wired address the box reports (preview URL, discovery, SAP) from what
// the DHCP client left in its file: white space around it is no part of it,
// and a file of nothing but white space is no lease, so the static address
// stands.
TEST_F(lease_tracker, wired_address_comes_from_a_lease_with_text_else_the_static_one) {
  box_cfg().dhcp_enable = 1;
  // The fallback rows below expect this value, so it is set here and not left to the defaults.
  set_text(box_cfg().ip, "192.168.1.168");
  struct row {
    const char* file;
    const char* address;
  } rows[] = {
      {"10.1.2.9\n", "10.1.2.9"}, {"10.1.2.9\r\n", "10.1.2.9"}, {" 10.1.2.9 \n", "10.1.2.9"},
      {"\n", "192.168.1.168"},    {"\r\n", "192.168.1.168"},    {" \t\n", "192.168.1.168"},
      {"", "192.168.1.168"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.file));
    // The file is overwritten for each row with no poll or reset between, so the getter has to
    // read it afresh on each call.
    put_file("/tmp/eth0_dhcp_ip", r.file);
    EXPECT_EQ(get_eth0_ip(), r.address);
  }
  put_file("/tmp/eth0_dhcp_route", " 10.1.2.254\r\n");
  EXPECT_EQ(get_eth0_gateway(), "10.1.2.254");
  put_file("/tmp/eth0_dhcp_route", "\n");
  EXPECT_EQ(get_eth0_gateway(), "0.0.0.0");
}

}  // namespace
