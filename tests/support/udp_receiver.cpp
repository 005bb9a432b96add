// A loopback UDP socket that a test receives an output's datagrams on.
#include "tests/support/udp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

// Binds a UDP socket to a loopback port the kernel picks and reads one datagram at a time with its
// arrival time. The constructor turns SO_TIMESTAMP on, which makes the kernel attach the time that
// receive_stamped() looks for in the control data; receive() waits in poll() first, then reads
// through it.
udp_receiver::udp_receiver() {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Port 0 was bound, so the number the kernel chose has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

udp_receiver::~udp_receiver() {
  if (fd != -1) ::close(fd);
}

bool receive_stamped(int fd, std::vector<uint8_t>& data, int64_t& at_us, int flags) {
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  data.resize(65536);
  iovec iov{data.data(), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, flags);
  // A failed read and an empty datagram both leave data empty; only the return value tells them
  // apart.
  data.resize(n > 0 ? size_t(n) : 0);
  at_us = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP) {
      timeval tv;
      std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
      at_us = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
    }
  }
  return n >= 0;
}

std::vector<uint8_t> udp_receiver::receive(int timeout_ms, int64_t* at_us) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return {};
  std::vector<uint8_t> buf;
  int64_t at = 0;
  receive_stamped(fd, buf, at, 0);
  if (at_us) *at_us = at;
  return buf;
}
