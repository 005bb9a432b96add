// The lease tracker: follows the DHCP leases of usb0 (4G), wlan0 (Wi-Fi
// station) and eth0, which the DHCP client's event script leaves in
// /tmp/<if>_dhcp_{ip,mask,route,dns}, and keeps the resolver file, the one
// IPv4 default route and the Wi-Fi subnet route in step with them.
//
// network_apply runs on the timer thread every 5 s; the getters run on the
// web, timer, discovery and probe threads.
#pragma once
#include <string>
#include <vector>

// The tracked state of one interface's lease.
struct dhcp_lease {
  struct item {
    std::string path;
    std::string content;  // exactly as read, line breaks included
  };
  std::string ifname;
  item ip, mask, route, dns;

  void init(const std::string& ifname);
  // Re-reads the lease files. A new valid address goes onto the interface.
  // True when any of the four changed (a missing ip file counts as no
  // change and empties the stored address).
  bool refresh();
};

// The periodic poll and apply; also re-applies after request_network_apply.
void network_apply();
void request_network_apply();

// The gateway of the default route; with a static wired address that no poll
// has changed, the one bring-up gave eth0. "" when there is none.
std::string get_default_gateway();
std::string get_g4_lease_ip();
std::string get_g4_lease_gateway();
std::string get_wifi_ip();
std::string get_wifi_netmask();
std::string get_wifi_gateway();
std::string get_eth0_gateway();

// Writes "/etc/resolv.conf": one "nameserver" line per address of the list;
// lines that are not an address are left out.
void write_resolv_conf_file(const std::vector<std::string>& lines);

// Forgets every lease and the current gateway (tests).
void reset_lease_tracker();
