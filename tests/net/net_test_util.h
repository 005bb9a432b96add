// Loopback helpers for the socket framework tests: free ports, raw clients and
// a handler that records every event.
#pragma once
#include "servers/net/tcp_service.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A port that was free a moment ago on 127.0.0.1.
int free_port();
// A blocking client socket connected to 127.0.0.1:port, or -1.
int connect_client(int port);
// Reads until n bytes arrived, EOF or an error; whatever came is returned.
std::string read_bytes(int fd, size_t n, int limit_ms = 10000);
// True when the peer closed (EOF or reset) within limit_ms.
bool wait_peer_closed(int fd, int limit_ms = 10000);
void write_all(int fd, const std::string& bytes);

struct recorded_event {
  char kind;  // 'a' accept, 'd' data, 'c' close
  conn_id id;
  int port = 0;
  std::string bytes;
  std::string peer;
  std::string local;
};

// Records events; an optional hook runs on the dispatcher after each one.
class recording_handler : public tcp_handle {
 public:
  void on_accept(conn_id id, int port) override;
  void on_close(conn_id id) override;
  void on_data(conn_id id, varn::shared_buffer& chunk) override;

  // Waits (bounded) until pred holds over the events; false on give-up.
  bool wait(const std::function<bool(const std::vector<recorded_event>&)>& pred, int limit_ms = 10000);
  bool wait_count(char kind, size_t n, int limit_ms = 10000);
  std::vector<recorded_event> events();
  std::vector<conn_id> ids(char kind);
  // Bytes received on one connection, joined.
  std::string data_of(conn_id id);

  std::function<void(const recorded_event&)> hook;

 private:
  void add(recorded_event e);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<recorded_event> events_;
};

// Runs body in a forked child inside a new network namespace whose loopback
// is up with multicast routed to it; what body writes to its text comes back
// in out. Returns the child's exit status: 0 when body ran, or
// netns_unavailable when no namespace could be made.
constexpr int netns_unavailable = 77;
int run_in_private_netns(const std::function<void(std::string&)>& body, std::string& out);
