// Wired interface bring-up at start-up, and the DHCP client control that the
// wired, 4G and Wi-Fi station interfaces share. Runs on the main thread;
// the DHCP client calls also run on the timer and Wi-Fi supervisor threads.
#pragma once
#include "core/config/box_config.h"

#include <cstdint>
#include <string>

// MAC, static IPv4 and alias, default route, static IPv6 when ipv6_mode is 2,
// the resolver file from dns0/dns1, then the DHCP client when dhcp_enable.
void start_network();

void apply_static_ipv4(const wired_settings& s, const std::string& ifname);
void apply_static_ipv6(const wired_settings& s, const std::string& ifname);
void apply_ipv6_if_static(const wired_settings& s, const std::string& ifname);
void set_mac_address(const std::string& mac, const std::string& ifname);
void set_default_route(const wired_settings& s, const std::string& ifname);

// The interface's current address with its last octet replaced by 1;
// "0.0.0.0" when it has none.
std::string guess_gateway(const std::string& ifname);
// The gateway guessed for eth0 at bring-up because none is configured; ""
// when none was guessed. Kept in memory only: box.ini keeps "0.0.0.0".
std::string wired_guessed_gateway();
void clear_wired_guessed_gateway();  // tests

int add_default_route(const std::string& gateway, const std::string& ifname);
int add_default_route_if_set(const std::string& gateway, const std::string& ifname);

int start_udhcpc(const std::string& ifname);
int read_udhcpc_pid(const std::string& ifname);
void stop_udhcpc(const std::string& ifname);

// Writes "/etc/resolv.conf" from the two static servers; nothing when dns0 is
// empty or either is not an address.
void write_static_resolv_conf(const std::string& dns0, const std::string& dns1);

std::string ip_to_gateway_text(uint32_t network_order);
std::string ip_to_text(uint32_t network_order);

// True for a dotted-quad IPv4 or a textual IPv6 address, nothing else.
bool is_ip_address(const std::string& text);
// The interface names the network code puts on a command line.
bool is_interface_name(const std::string& text);
