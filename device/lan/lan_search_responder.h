// The LAN-search responder thread "broadcast": listens on UDP 34462 on every
// address (IPv6 dual-stack, IPv4 as fallback), answers searches to the sender
// and to the IPv4 broadcast address at the sender's port, and carries out
// set-address commands addressed to this box.
#pragma once
#include "device/lan/lan_search.h"

#include <atomic>

class broadcast {
 public:
  explicit broadcast(int port = lan_search_port, lan_search_actions actions = default_lan_search_actions());

  // Thread body: pause 1 s, open the socket, handle datagrams until a
  // receive fails, close, and again, while the running flag is set.
  void run();
  // Handles at most one datagram; waits for one at most wait_ms. False only
  // when the receive fails, which makes run() reopen the socket.
  bool handle_datagram(int fd, int wait_ms = 500);

  std::atomic<bool> running{false};

 private:
  int port_;
  lan_search_actions actions_;
};

// Start-up: starts the process's responder thread once; it runs until
// stop_broadcast, at the end of the process, ends and joins it.
void start_broadcast();
void stop_broadcast();
