// Sender checks for WS-Discovery Probes: arrival interface, subnet, budget.
#include "servers/onvif/probe_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// The sender as 4 or 16 address bytes; a mapped IPv4 address is IPv4.
std::string address_bytes(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), 4);
  }
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
    // The last 4 of the 16 bytes are the IPv4 address, so a sender has the same bytes whether it
    // arrives on an IPv4 or an IPv6 socket.
    if (IN6_IS_ADDR_V4MAPPED(&a)) return std::string(reinterpret_cast<const char*>(a.s6_addr) + 12, 4);
    return std::string(reinterpret_cast<const char*>(a.s6_addr), 16);
  }
  // Another family gives an empty string, which the subnet check refuses.
  return std::string();
}

std::string sockaddr_bytes(const sockaddr* a) {
  if (a == nullptr) return std::string();
  // Only the bytes of the address's own family are copied, because the source may be smaller than
  // sockaddr_storage.
  sockaddr_storage s{};
  std::memcpy(&s, a, a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return address_bytes(s);
}

bool same_subnet(const std::string& a, const std::string& b, const std::string& mask) {
  // IPv4 never matches IPv6, as the lengths differ. Three empty strings would match, so the caller
  // rules out an empty sender first.
  if (a.size() != b.size() || a.size() != mask.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  }
  return true;
}

}  // namespace

void enable_probe_arrival(int fd) {
  int one = 1;
  // An IPv6 socket takes both: IPv4 datagrams arrive on it mapped.
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
}

probe_arrival read_probe_arrival(const msghdr& message) {
  probe_arrival arrival;
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&message)); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because the control data need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrival.ifindex = info.ipi_ifindex;
      // ipi_addr is the header's destination: the group for a multicast Probe.
      arrival.multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
      // IPv4 information ends the search, while the IPv6 branch goes on looking, so IPv4
      // information wins in either order.
      return arrival;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrival.ifindex = int(info.ipi6_ifindex);
      const in6_addr& to = info.ipi6_addr;
      // A mapped IPv4 group does not begin with ff, so its first IPv4 byte is tested: 239 is 0xef,
      // whose high half is 0xe0.
      arrival.multicast = IN6_IS_ADDR_MULTICAST(&to) ||
                          (IN6_IS_ADDR_V4MAPPED(&to) && (to.s6_addr[12] & 0xf0) == 0xe0);
    }
  }
  return arrival;
}

bool sender_on_arrival_subnet(const sockaddr_storage& from, int ifindex) {
  if (ifindex <= 0) return false;
  std::string sender = address_bytes(from);
  if (sender.empty()) return false;
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(unsigned(ifindex), name) == nullptr) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // One interface can have several entries, one for each address; a match with any of them is
    // enough.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || std::strcmp(i->ifa_name, name) != 0) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    found = same_subnet(sender, sockaddr_bytes(i->ifa_addr), sockaddr_bytes(i->ifa_netmask));
  }
  ::freeifaddrs(list);
  return found;
}

void probe_budget::bucket::refill(double burst, double per_second, int64_t now_ms) {
  // With a burst of 5 and 2 tokens per second, 1 token grows to 4 after 1500 ms and stops at 5
  // after 3000 ms. A clock that steps back adds nothing, and keeping the later time avoids
  // crediting a span twice.
  if (now_ms > last_ms) tokens = std::min(burst, tokens + double(now_ms - last_ms) * per_second / 1000.0);
  last_ms = std::max(last_ms, now_ms);
}

probe_budget::probe_budget(const probe_limits& limits)
    : limits_(limits), total_{limits.total_burst, 0}, strangers_{limits.burst, 0} {}

probe_budget::bucket* probe_budget::sender_bucket(const std::string& key, int64_t now_ms) {
  auto it = table_.find(key);
  if (it != table_.end()) return &it->second;
  if (table_.size() >= limits_.max_senders) {
    // A sender whose bucket is full again has nothing left to remember.
    for (auto i = table_.begin(); i != table_.end();) {
      // Refilled as a copy, so the sweep leaves the entries it keeps unchanged.
      bucket b = i->second;
      b.refill(limits_.burst, limits_.per_second, now_ms);
      i = b.tokens >= limits_.burst ? table_.erase(i) : std::next(i);
    }
    // When no entry could be dropped, new senders share one bucket; the table stays within
    // max_senders and known senders keep their own.
    if (table_.size() >= limits_.max_senders) return &strangers_;
  }
  return &table_.emplace(key, bucket{limits_.burst, now_ms}).first->second;
}

bool probe_budget::take(const sockaddr_storage& from, int64_t now_ms) {
  bucket* sender = sender_bucket(address_bytes(from), now_ms);
  sender->refill(limits_.burst, limits_.per_second, now_ms);
  total_.refill(limits_.total_burst, limits_.total_per_second, now_ms);
  // Both buckets are tested before either is charged, so a refused Probe costs nothing. A fraction
  // such as 0.9 is not enough.
  if (sender->tokens < 1 || total_.tokens < 1) return false;
  sender->tokens -= 1;
  total_.tokens -= 1;
  return true;
}
