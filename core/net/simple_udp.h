// UDP socket wrapper with the destination (or multicast group) its owner sends to.
#pragma once
#include <string>

// Owns one descriptor: -1 means none, 0 is a valid descriptor. Every bind first
// closes a socket already held. Used by one thread at a time.
class simple_udp {
 public:
  simple_udp() = default;
  ~simple_udp();
  simple_udp(const simple_udp&) = delete;
  simple_udp& operator=(const simple_udp&) = delete;

  // IPv6 socket on host (the caller passes "::"); logs its failures.
  bool bind_v6(const char* host, int port, bool reuse);
  // The IPv4 fallback on 0.0.0.0; fails silently.
  bool bind_v4(int port, bool reuse);
  // Stores the destination, sets the multicast TTL, and joins the group when
  // the address is in 224.0.1.0-239.255.255.255, else allows broadcast. A null
  // address does nothing; socket option results are not examined.
  void set_group(const char* group_address, int group_port, int ttl);
  // Closes the socket (destruction does the same).
  void close();

  int fd = -1;
  std::string address;
  int port = 0;
  bool ipv6 = false;
};
