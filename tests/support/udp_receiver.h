// A loopback UDP socket that a test receives an output's datagrams on.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <vector>

// A UDP socket bound to 127.0.0.1 on a free port.
struct udp_receiver {
  udp_receiver();
  ~udp_receiver();
  udp_receiver(const udp_receiver&) = delete;
  udp_receiver& operator=(const udp_receiver&) = delete;
  int fd = -1;
  int port = 0;
  // Waits up to timeout_ms for one datagram; empty when none came. at_us,
  // when given, receives the kernel's arrival time (CLOCK_REALTIME, µs), so a
  // late reader does not shift it.
  std::vector<uint8_t> receive(int timeout_ms, int64_t* at_us = nullptr);
};

// One datagram from fd, without waiting unless flags (recvmsg's) allow it,
// and the kernel's arrival time of it (CLOCK_REALTIME, µs; 0 unless fd has
// SO_TIMESTAMP on); false when none was there.
bool receive_stamped(int fd, std::vector<uint8_t>& data, int64_t& at_us, int flags = MSG_DONTWAIT);
