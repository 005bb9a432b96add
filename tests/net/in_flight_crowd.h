// A crowd of keep-alive clients that keep many requests in flight and read
// every reply the moment it comes: the box always has more of their requests
// to take up, so its sessions find more input after each one.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

class in_flight_crowd {
 public:
  // count connections from address from to port, each sending depth copies
  // of request at once and one more for each reply it reads. A reply is
  // counted by reply_start, the text its status line begins with (nothing
  // is parsed, so the loop keeps up with the box). One the box closes or
  // turns away comes back at once, as a client does.
  in_flight_crowd(int port, std::string from, int count, int depth, std::string request, std::string reply_start);
  ~in_flight_crowd();
  in_flight_crowd(const in_flight_crowd&) = delete;
  in_flight_crowd& operator=(const in_flight_crowd&) = delete;

  long replies() const { return replies_.load(); }
  long connects() const { return connects_.load(); }
  // Connections open now that have had a reply since they were opened.
  int answered() const { return answered_.load(); }

 private:
  struct held {
    int fd = -1;
    std::string tail;  // the last bytes read, for a reply_start split between reads
    std::string unsent;
    bool answered = false;
  };
  void run();
  void open(held& h);
  // Reads all there is; false once the box has closed the connection.
  bool read_all(held& h);
  bool send_unsent(held& h);

  const int port_;
  const std::string from_;
  const int depth_;
  const std::string request_;
  const std::string reply_start_;
  std::vector<held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<long> replies_{0};
  std::atomic<long> connects_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};
