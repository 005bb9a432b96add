// closing_peer: accepts and closes on a loopback port of its own.
#include "tests/web_setters/closing_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A background thread polls and accepts until the destructor sets stop_ and joins it; only then is
// the listening socket closed, so the thread never polls a closed descriptor.
closing_peer::closing_peer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // With sin_port left 0, bind picks a free port and getsockname reads it back; on failure port_
  // stays 0 and no thread starts.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout lets the loop notice stop_ when nobody connects.
      if (::poll(&p, 1, 100) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
}

closing_peer::~closing_peer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}
