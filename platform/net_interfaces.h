// The kernel's view of the network interfaces: hardware and IPv4 addresses,
// link state and the IPv4 route table.
//
// On the board these are socket ioctls and /proc/net/route. In host mode they
// read the emulated interfaces kept under the root ($ENCODERD_ROOT/run/emu_netif),
// never the machine's own, so a PC's Wi-Fi card or address cannot leak into the
// box's identity or settings.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

enum class if_query {
  ok,
  no_socket,  // the query socket could not be opened
  failed,     // the interface or the value does not exist
};

// SIOCGIFHWADDR: the six bytes of the interface's hardware address.
if_query if_hw_address(const std::string& ifname, uint8_t mac[6]);

enum class if_ipv4_item { address, netmask, broadcast };
// SIOCGIFADDR / SIOCGIFNETMASK / SIOCGIFBRDADDR: the value in network byte
// order as it lies in memory (first octet in the lowest byte).
if_query if_ipv4(const std::string& ifname, if_ipv4_item item, uint32_t& value);

// ETHTOOL_GLINK: 1 link detected, 0 no link; -1 when it cannot be told, with
// the reason in error (empty when the driver does not support the query).
int if_link_detected(const std::string& ifname, std::string& error);

// The text of the IPv4 route table in /proc/net/route's layout; false when it
// cannot be read.
bool read_ipv4_route_table(std::string& text);

}  // namespace platform
