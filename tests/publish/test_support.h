// Helpers of the publishing tests: a clock whose wall time runs ahead (for
// the uptime rule of the push check) and a loopback TCP listener.
#pragma once
#include "platform/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

// Real monotonic time and sleeps; wall time shifted by a fixed amount.
class shifted_clock : public platform::clock_source {
 public:
  explicit shifted_clock(int64_t shift_us) : shift_us_(shift_us) {}
  int64_t monotonic_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t realtime_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           shift_us_;
  }
  void sleep_us(int64_t us) override { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

 private:
  int64_t shift_us_;
};

// A socket listening on 127.0.0.1 (connections complete in its backlog).
struct loopback_listener {
  int fd = -1;
  int port = 0;
  loopback_listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~loopback_listener() { close(); }
  void close() {
    if (fd != -1) ::close(fd);
    fd = -1;
  }
};

// Polls cond every 5 ms for up to timeout_ms.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}
