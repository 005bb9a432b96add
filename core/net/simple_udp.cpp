// UDP socket wrapper.
#include "core/net/simple_udp.h"

#include "core/log.h"
#include "core/net/socket_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

simple_udp::~simple_udp() {
  close();
  address.clear();
}

// Resetting fd to -1 makes a second call harmless, so the binds and the destructor can call this
// whether or not a socket is held. address and port are kept, so a rebind does not lose the stored
// destination.
void simple_udp::close() {
  if (fd != -1) ::close(fd);
  fd = -1;
  ipv6 = false;
}

bool simple_udp::bind_v6(const char* host, int bind_port, bool reuse) {
  sockaddr_in6 addr{};
  // The lookup comes before close(), so a failed lookup leaves a socket already held open and
  // bound.
  if (!net_detail::resolve_ipv6(host, bind_port, addr, "bind_v6", __LINE__)) return false;

  close();
  fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    log_error("%s(%d): create AF_INET6 socket failed!%d", "bind_v6", __LINE__, errno);
    return false;
  }
  if (reuse) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first because close() may overwrite it before the log line reads it.
    int err = errno;
    close();
    log_error("%s(%d): socket bind(%d) failed!%d", "bind_v6", __LINE__, bind_port, err);
    return false;
  }
  ipv6 = true;
  return true;
}

bool simple_udp::bind_v4(int bind_port, bool reuse) {
  close();
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;
  if (reuse) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = net_detail::port_bits(bind_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  ipv6 = false;
  return true;
}

void simple_udp::set_group(const char* group_address, int group_port, int ttl) {
  if (!group_address) return;
  address = group_address;
  port = group_port;

  // The cast keeps the low 8 bits: a ttl of 256 becomes 0.
  unsigned char ttl_byte = static_cast<unsigned char>(ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl_byte, sizeof ttl_byte);

  // 224.0.0.x is link-local control traffic: sent as broadcast, never joined.
  in_addr_t group = ::inet_addr(group_address);
  uint32_t host_order = ntohl(group);
  if (host_order >= 0xE0000100u && host_order <= 0xEFFFFFFFu) {
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = group;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  } else {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  }
}
