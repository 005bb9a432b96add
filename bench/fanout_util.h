// Shared pieces of the fan-out benchmarks: process CPU and RSS, loopback
// ports and connections, and the child's result pipe.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fanout {

using steady = std::chrono::steady_clock;

inline double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// utime + stime of this process.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

inline int free_loopback_port() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  return ntohs(a.sin_port);
}

inline int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline std::string read_until(int fd, const std::string& marker) {
  std::string text;
  char b[4096];
  while (text.find(marker) == std::string::npos) {
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) break;
    text.append(b, size_t(n));
  }
  return text;
}

// Prints min/median/max delivered rate and the clients below 90 % of the source.
inline void report_rates(const char* kind, std::vector<double>& rates, unsigned long long drops,
                         double source_mbit, const char* drop_name) {
  if (rates.empty()) return;
  std::sort(rates.begin(), rates.end());
  int stalled = int(std::count_if(rates.begin(), rates.end(), [&](double r) { return r < 0.9 * source_mbit; }));
  std::printf("%s clients %zu: delivered Mbit/s per client min %.2f median %.2f max %.2f (source %.2f), "
              "%s %llu, stalled %d\n",
              kind, rates.size(), rates.front(), rates[rates.size() / 2], rates.back(), source_mbit, drop_name,
              drops, stalled);
}

// What this process saw over the clients' measuring window.
struct measured_window {
  std::string results;  // the child's lines up to "end\n"
  double cpu = 0;       // utime + stime of this (the server's) process
  double wall = 0;
  uint64_t source_bytes = 0;
  long rss_kib = 0;
};

// Runs clients(result_fd) in a forked child, which writes "ready\n" when its
// window begins and its results ending in "end\n"; measures this process in
// between. source_bytes() reads the source's byte counter.
template <typename Clients, typename Counter>
bool measure_clients(Clients clients, Counter source_bytes, measured_window& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    _exit(clients(fds[1]));
  }
  close(fds[1]);
  if (read_until(fds[0], "ready\n").find("ready") == std::string::npos) {
    std::fprintf(stderr, "clients did not start\n");
    return false;
  }
  double cpu0 = cpu_seconds();
  uint64_t bytes0 = source_bytes();
  auto t0 = steady::now();
  out.results = read_until(fds[0], "end\n");
  out.cpu = cpu_seconds() - cpu0;
  out.wall = seconds_since(t0);
  out.source_bytes = source_bytes() - bytes0;
  out.rss_kib = rss_kib();
  waitpid(child, nullptr, 0);
  close(fds[0]);
  return true;
}

}  // namespace fanout
