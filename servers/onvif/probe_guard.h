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

// How many Probes are answered: a token bucket for all senders together and one
// per sender address, and an answer needs a token from both. The total bounds
// what any number of forged sources can draw; the sender's own keeps one
// prober from taking the total from the others. The table keeps at most
// `max_senders` addresses and forgets one only when its bucket has filled up
// again, so no sender gains a budget by being forgotten; while the table is
// full, the senders it has no room for share one bucket. Used on the responder
// thread only.
struct probe_limits {
  double burst = 5;  // per sender
  double per_second = 1;
  size_t max_senders = 64;
  double total_burst = 20;  // all senders together
  double total_per_second = 10;
};

class probe_budget {
 public:
  explicit probe_budget(const probe_limits& limits = probe_limits());
  // Whether a Probe from `from` at now_ms (monotonic) is answered; spends a
  // token of each bucket when it is.
  bool take(const sockaddr_storage& from, int64_t now_ms);

 private:
  struct bucket {
    double tokens;
    int64_t last_ms;
    // Adds what has accrued since last_ms, up to burst.
    void refill(double burst, double per_second, int64_t now_ms);
  };
  bucket* sender_bucket(const std::string& key, int64_t now_ms);
  probe_limits limits_;
  bucket total_;
  bucket strangers_;  // the senders the full table has no room for
  std::unordered_map<std::string, bucket> table_;
};
