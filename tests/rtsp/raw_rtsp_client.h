// A bare RTSP client of the tests' own, on one TCP connection to the box.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

// A bare RTSP client on one TCP connection: sends a request and reads one
// reply, head and announced body; "" when none came within the timeout.
struct raw_rtsp_client {
  int fd = -1;
  std::string input;

  bool connect_to(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  std::string ask(const std::string& request, int timeout_ms = 3000) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return {};
    for (;;) {
      size_t end = input.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = end + 4;
        size_t at = input.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end) length += std::stoul(input.substr(at + 18));
        if (input.size() >= length) {
          std::string reply = input.substr(0, length);
          input.erase(0, length);
          return reply;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return {};
      char buf[8192];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      input.append(buf, size_t(n));
    }
  }
  ~raw_rtsp_client() {
    if (fd >= 0) close(fd);
  }
};

// True when the box closed the connection fd within seconds (what it sent
// before is read and dropped).
inline bool peer_closed_within(int fd, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
  return false;
}
