// The internet reachability probe: how far out of the box the network
// answers, as one number for the web status and the front panel.
//
// start_ping_status runs on the timer thread (every 120 s while a stream
// publishes by RTMP); each probe runs on a thread of its own, at most one at a
// time. get_ping_status may be called from any thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Internet status values.
enum : int {
  ping_not_probed = -1,
  ping_reachable = 1,       // a public web host answered by name
  ping_dns_failed = 2,      // no name answered, a public resolver did by address
  ping_lan_only = 3,        // nothing public answered, the default gateway did
  ping_gateway_failed = 4,  // the gateway did not answer, or there is none
};

class ping_status {
 public:
  ping_status();
  ~ping_status();

  // Timer thread: joins a finished probe (waiting at most 1 ms) and starts
  // the next; while a probe still runs nothing happens.
  void check();
  // The probe thread's body; writes the state when it ends.
  void run();

  int state() const { return state_.load(); }
  int running() const { return running_; }
  // Waits for a probe in flight (tests, process exit).
  void join();

 private:
  // Waits up to the deadline for the probe thread to end; true once joined.
  bool try_join_for_ms(int ms);

  std::atomic<int> state_{ping_not_probed};
  int running_ = 0;  // timer thread only
  std::shared_ptr<std::thread> thread_;
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;  // under done_mutex_: the probe thread's body has returned
};

// Starts a probe when ping_status_enable and net_check are both set and none
// is running.
void start_ping_status();
int get_ping_status();

// One ping of a target (IPv4, two echo requests, two seconds of waiting);
// 0 when it answered. A target that is neither an IPv4 address nor a host
// name is refused without running anything.
int ping_host(const std::string& host);
// 0 when one of the public web host names answers, else -1.
int ping_host_list();
// 0 when one of the public DNS resolvers answers, else -1.
int ping_resolver_list();
// 0 when the current default gateway answers; -1 when it does not or there is none.
int ping_gateway();

// The Internet checksum (RFC 1071) of len bytes.
uint16_t icmp_checksum(const uint16_t* words, int len);

// Tests: waits for a running probe and forgets the state.
void reset_ping_status();
