// Address helpers shared by the socket wrappers.
#pragma once
#include <cstdint>
#include <netinet/in.h>

namespace net_detail {

// The port as the socket calls want it: only the low 16 bits of a port
// count (99998 is port 34462).
uint16_t port_bits(int port);

// The first IPv6 address of host with the port set; logs and returns false
// when the lookup fails or yields no IPv6 address (caller names the wrapper
// function for the log line).
bool resolve_ipv6(const char* host, int port, sockaddr_in6& out, const char* caller, int line);

}  // namespace net_detail
