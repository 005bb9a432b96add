// udp_sender: one stream's UDP output (MPEG-TS, MPEG-TS in RTP or private
// pieces) to a multicast group or host, paced by a thread of its own when a
// flow is set.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "core/net/simple_udp.h"
#include "core/shared_buffer_queue.h"

// Bytes of the last `capacity` datagrams over the time since the one before
// them left; an update with size 0 lets the rate decay as time passes.
// Times are kept in µs: whole milliseconds would round the few-millisecond
// span of the short window up and hold a fixed-rate output several per cent
// below its flow.
struct rate_window {
  std::deque<std::pair<uint64_t, uint32_t>> samples;  // (send time µs, size), newest last
  uint64_t sum = 0;
  uint64_t rate = 0;  // bytes per ms (numerically kB/s)
  uint32_t capacity = 0;
  uint64_t start_us = 0;  // time of the sample that last left; 0 = none yet
  uint64_t last_us = 0;

  void update(uint32_t size, uint64_t t_us);
};

// Datagrams waiting for the pacing thread beyond this are dropped.
constexpr size_t udp_sender_queue_cap = 8000;

// The microseconds between two datagrams of ts_once TS packets at flow_kbps,
// less 100 µs of slack; 0 when there is no flow or the flow is so high that
// no gap is needed. 64-bit throughout, so no flow wraps it.
uint64_t udp_pacing_interval_us(uint32_t ts_once, int64_t flow_kbps);
// The time that bytes take at flow_kbps, in µs (0 without a flow).
uint64_t udp_schedule_us(uint64_t bytes, int64_t flow_kbps);

class udp_sender {
 public:
  udp_sender();
  ~udp_sender();
  udp_sender(const udp_sender&) = delete;
  udp_sender& operator=(const udp_sender&) = delete;

  // Owner (main thread), between cycles: open_socket, set_flow, start ... stop.
  // Binds an IPv4 socket (any address when local_host is null) with the
  // box's UDP buffer sizes; false when the host, socket or bind fails.
  bool open_socket(const char* local_host, int local_port);
  // Sets the destination (a dotted address or a name resolved now; an
  // unusable one keeps the previous destination) and starts the pacing
  // thread, reading the flow set before. A running thread is stopped first.
  void start(const char* address, int port, int ttl);
  // bits per second; takes effect at the next start.
  void set_flow(int bits_per_second);
  // Ends the pacing thread, then closes the socket. Keeps the destination,
  // the flow and the rate windows.
  void stop();

  // Producer (main thread): queued with a flow, else sent at once. Copies the bytes.
  void push(const uint8_t* data, size_t len);

  // Pacing thread (and tests): send the oldest queued datagram; its length, 0 when none.
  int pop();
  void update_rates(uint32_t size, uint64_t t_us);

  // Observers for tests and status.
  int flow_kbps() const { return flow_kbps_.load(); }
  size_t queued() const { return queue_.count(); }
  bool thread_running() const { return thread_.joinable(); }
  const rate_window& window(int i) const { return windows_[i]; }
  const simple_udp& socket() const { return sock_; }

 private:
  void run(int flow);
  void end_thread();
  bool can_send() const;
  void send_now(const uint8_t* data, size_t len);

  simple_udp sock_;
  shared_buffer_queue queue_;
  std::thread thread_;
  std::future<void> done_;
  std::atomic<bool> running_{false};
  std::atomic<int> flow_kbps_{0};
  rate_window windows_[3];  // pacing thread only
};
