// What the configuration asks of the machine: device identity, Wi-Fi and 4G presence, addresses.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One IPv6 address of an interface (compressed text, prefix length).
struct ipv6_address_entry {
  std::string address;
  int prefix_len = 0;
};

// Answers that only the device services can give properly. Core starts with
// built-in answers (no device identifier, SIOCGIFHWADDR for a MAC, no IPv6
// lists); the device layer installs its own before config_load.
struct config_device_facts {
  // The platform's 8-byte unique device identifier; false when there is none.
  std::function<bool(uint8_t id[8])> read_device_id;
  // The interface's hardware address as MAC text; false (text untouched, an
  // error line logged) when the interface has none.
  std::function<bool(const std::string& ifname, std::string& mac_text)> get_if_mac_text;
  // Appends the interface's IPv6 addresses, in kernel order.
  std::function<void(std::vector<ipv6_address_entry>& out, const std::string& ifname)> get_ipv6_addresses;
  // Appends the interface's IPv6 default gateways.
  std::function<void(std::vector<std::string>& out, const std::string& ifname)> get_ipv6_gateways;
};

// Replaces the answers whose members are set; the others stay.
void install_config_device_facts(const config_device_facts& facts);
// Back to the built-in answers (tests).
void reset_config_device_facts();
const config_device_facts& device_facts();

// 1 when the modem's serial port "/dev/ttyUSB0" opens for reading and writing
// (closed again at once), else 0.
int g4_device_exists();
// The current IPv4 address of eth0: the DHCP lease address when dhcp_enable is
// set and /tmp/eth0_dhcp_ip is not empty, else the configured ip.
std::string get_eth0_ip();
// sanitize_hostname(hostname) + ".local".
std::string get_mdns_name();
