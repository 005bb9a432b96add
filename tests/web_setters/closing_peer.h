// A TCP peer on loopback that takes each connection and closes it at once:
// a server that is up but speaks no protocol the box pushes.
#pragma once
#include <atomic>
#include <thread>

class closing_peer {
 public:
  closing_peer();
  ~closing_peer();
  int port() const { return port_; }  // 0 when it could not listen

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
