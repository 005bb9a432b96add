// A pair of loopback UDP sockets on consecutive ports, standing for a client's
// RTP and RTCP ports.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

struct udp_probe {
  int fd[2] = {-1, -1};
  int port = 0;

  // Binds RTP on an even free port and RTCP on the next one.
  bool open(const char* address = "127.0.0.1") {
    for (int attempt = 0; attempt < 50; ++attempt) {
      close_all();
      fd[0] = bind_one(address, 0);
      if (fd[0] < 0) return false;
      int p = local_port(fd[0]);
      fd[1] = bind_one(address, p + 1);
      if (fd[1] >= 0) {
        port = p;
        return true;
      }
    }
    return false;
  }
  // One datagram from socket i within timeout_ms, "" when none came.
  std::string receive(int i, int timeout_ms = 1000) {
    pollfd p{fd[i], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return {};
    char buf[65536];
    ssize_t n = recv(fd[i], buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  void close_all() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
  ~udp_probe() { close_all(); }

  static int bind_one(const char* address, int port) {
    int f = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(f, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(f);
      return -1;
    }
    return f;
  }
  static int local_port(int f) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(f, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
};
