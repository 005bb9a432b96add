// The emulated board's network: its interfaces (eth0, and wlan0 or usb0 when
// fitted), the DHCP server each interface's client talks to, the Wi-Fi
// station's answers and the few daemons the network code starts and stops.
//
// The interface table lives in $ENCODERD_ROOT/run/emu_netif, one interface a
// line ("eth0 mac=.. ip=.. netmask=.. broadcast=.. gateway=.. link=1
// ipv6=addr/len gw6=addr"), so it survives a restart of the emulated box;
// without the file the board has only eth0 with fixed values.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace emu {

struct net_interface {
  std::string name;
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
  std::string ipv4, netmask, broadcast, gateway;  // dotted quads; empty: none
  bool link = true;
  std::vector<std::pair<std::string, int>> ipv6;  // address text, prefix length
  std::vector<std::string> ipv6_gateways;
};

std::vector<net_interface> net_interfaces();
bool find_net_interface(const std::string& name, net_interface& out);
// Replaces the whole table (and its file).
void set_net_interfaces(const std::vector<net_interface>& table);
// Back to the built-in table (the file is removed).
void reset_net_interfaces();

// Parses one table line; false (out untouched) when a field is malformed.
bool parse_net_interface(const std::string& line, net_interface& out);
std::string format_net_interface(const net_interface& nif);

// What the emulated DHCP server hands out on an interface.
struct dhcp_offer {
  std::string ip, mask, router;
  std::vector<std::string> dns;
};
void set_dhcp_offer(const std::string& ifname, const dhcp_offer& offer);
// Writes the interface's four lease files as the client's event script does
// (mask, route and dns first, the address last).
void write_lease_files(const std::string& ifname, const dhcp_offer& offer);

// The text "wpa_cli -i<if> <subcommand>" prints ("status", "scan_r", "bss");
// an empty text restores the canned answer.
void set_wpa_cli_answer(const std::string& subcommand, const std::string& text);

// Daemons started through the emulated commands (DHCP clients, the NTP
// client): pid and command line, in start order.
std::vector<std::pair<int, std::string>> emulated_processes();
void clear_emulated_processes();

// Registers the command rules and the "net" control command once.
void install_net();

}  // namespace emu
