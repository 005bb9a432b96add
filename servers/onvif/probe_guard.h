// Which Probes the WS-Discovery responder answers: only senders on a subnet of
// the interface a Probe came in on, and only as many per second as one prober
// needs, so forged sources cannot turn the box into a traffic reflector.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// Where a datagram came in, from the IP_PKTINFO / IPV6_PKTINFO of its receive.
struct probe_arrival {
  int ifindex = 0;         // 0: unknown
  bool multicast = false;  // sent to a group rather than to this box
};

// Asks for the arrival data on a socket bound for WS-Discovery (either family).
void enable_probe_arrival(int fd);
// Reads it from the control data of a recvmsg.
probe_arrival read_probe_arrival(const msghdr& message);

// True when from (IPv4, IPv6, or IPv4 mapped into IPv6) lies in a subnet of
// one of the addresses of interface ifindex.
bool sender_on_arrival_subnet(const sockaddr_storage& from, int ifindex);

// A token bucket per sender address: a burst of `burst` Probes, then `per_second`.
// The table keeps at most `max_senders`; a new sender pushes out the one heard
// from longest ago. Used on the responder thread only.
class probe_budget {
 public:
  explicit probe_budget(double burst = 5, double per_second = 1, size_t max_senders = 64)
      : burst_(burst), per_second_(per_second), max_senders_(max_senders) {}
  bool take(const sockaddr_storage& from, int64_t now_ms);

 private:
  struct bucket {
    double tokens;
    int64_t last_ms;
  };
  double burst_;
  double per_second_;
  size_t max_senders_;
  std::unordered_map<std::string, bucket> table_;
};
