// Box back end of the interface queries: socket ioctls and /proc/net/route.
#include "platform/net_interfaces.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

// Answers interface queries. Each ioctl query opens its own datagram socket, fills a zeroed
// request with the name, makes one call and closes the socket before looking at the result, so no
// descriptor outlives the query. The MAC and IPv4 outputs are written only on success. Copying at
// most 15 characters into the zeroed name field keeps it terminated.
ifreq request_for(const std::string& ifname) {
  ifreq req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);  // cut to 15 characters
  return req;
}

}  // namespace

if_query if_hw_address(const std::string& ifname, uint8_t mac[6]) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return if_query::no_socket;
  ifreq req = request_for(ifname);
  int rc = ::ioctl(fd, SIOCGIFHWADDR, &req);
  ::close(fd);
  if (rc < 0) return if_query::failed;
  std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return if_query::ok;
}

if_query if_ipv4(const std::string& ifname, if_ipv4_item item, uint32_t& value) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return if_query::no_socket;
  ifreq req = request_for(ifname);
  unsigned long code = item == if_ipv4_item::address   ? SIOCGIFADDR
                       : item == if_ipv4_item::netmask ? SIOCGIFNETMASK
                                                       : SIOCGIFBRDADDR;
  int rc = ::ioctl(fd, code, &req);
  ::close(fd);
  if (rc < 0) return if_query::failed;
  sockaddr_in sin;
  std::memcpy(&sin, &req.ifr_addr, sizeof sin);
  value = sin.sin_addr.s_addr;
  return if_query::ok;
}

int if_link_detected(const std::string& ifname, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  ifreq req = request_for(ifname);
  ethtool_value edata;
  std::memset(&edata, 0, sizeof edata);
  edata.cmd = ETHTOOL_GLINK;
  // The kernel writes its answer through this pointer, so edata must live until the ioctl returns.
  req.ifr_data = reinterpret_cast<char*>(&edata);
  int rc = ::ioctl(fd, SIOCETHTOOL, &req);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc < 0) {
    // An empty error with -1 tells the caller that the interface does not support the link query;
    // other failures carry a text.
    error = err == EOPNOTSUPP ? std::string() : std::string(std::strerror(err));
    return -1;
  }
  return edata.data ? 1 : 0;
}

bool read_ipv4_route_table(std::string& text) {
  std::ifstream in("/proc/net/route");
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

}  // namespace platform
