// Interface and address queries: addresses read from the kernel (through the
// platform's interface seam) and conversions of address texts. Stateless;
// safe from any thread.
#pragma once
#include "core/config/device_facts.h"  // ipv6_address_entry

#include <cstdint>
#include <string>
#include <vector>

// The interface's hardware address; false (and an error line) when it has none.
bool get_if_mac(uint8_t mac[6], const std::string& ifname);
// IPv4 address, netmask and broadcast address of the interface in network
// byte order as they lie in memory, in a 64-bit slot whose upper half is zero.
bool get_if_ipv4(uint64_t& address, const std::string& ifname);
bool get_if_netmask(uint64_t& address, const std::string& ifname);
bool get_if_broadcast(uint64_t& address, const std::string& ifname);
// The gateway column of the first IPv4 route-table line holding text; true
// also when no line holds it (gateway untouched), false when the table
// cannot be read.
bool get_proc_default_gateway(uint32_t& gateway, const std::string& text);
// Compresses eight ':'-separated 4-digit groups (the longest, then earliest,
// run of "0000" groups becomes "::"); other texts come back unchanged.
std::string ipv6_to_text(const std::string& text);
// Appends the interface's IPv6 default gateways / addresses, kernel order.
void get_ipv6_gateways(std::vector<std::string>& out, const std::string& ifname);
void get_ipv6_addresses(std::vector<ipv6_address_entry>& out, const std::string& ifname);
// 1 link detected, 0 no link or not determinable.
int get_link_state(const std::string& ifname);
// a.b.c.d as (a << 24) | (b << 16) | (c << 8) | d; unreadable parts count 0.
uint32_t ipv4_to_u32(const std::string& text);
std::string u32_to_ipv4(uint32_t value);
// False for text that is not a dotted quad and for the private, loopback,
// link-local, shared, multicast and broadcast ranges.
bool is_public_ipv4(const std::string& text);
// The first IPv4 address of the name as numeric text; "" on failure.
std::string resolve_host(const char* name);

// The 32 hexadecimal digits of /proc/net as eight ':'-separated groups.
std::string ipv6_hex_groups(const std::string& hex32);
