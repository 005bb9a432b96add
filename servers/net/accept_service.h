// The socket service behind every TCP server: listeners, accept threads,
// connection ids, the connections and the event dispatcher.
#pragma once
#include "core/net/simple_tcp.h"
#include "servers/net/buffer_tcp.h"
#include "servers/net/conn_admission.h"
#include "servers/net/tcp_service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>
#include <mutex>
#include <thread>
#include <unordered_map>

// Next process-wide id: 100, 102, 104, ...; wraps back to 100.
conn_id allocate_conn_id();

class accept_service : public tcp_service, public notify_service {
 public:
  accept_service();
  ~accept_service() override;

  void set_handle(tcp_handle* handler) override;
  bool start(int port1, int port2, int tls_port1, int tls_port2) override;
  void stop() override;
  void send(conn_id id, const varn::shared_buffer& message) override;
  void send_to_set(const std::set<conn_id>& ids, const void* data1, size_t size1, const void* data2,
                   size_t size2, const void* data3, size_t size3, const void* data4, size_t size4,
                   int media) override;
  conn_handle resolve(conn_id id) override;
  void send_to_handles(const conn_handles& targets, const varn::shared_buffer& message) override;
  void send_to_handles(const conn_handles& targets, const varn::shared_buffer& head,
                       const varn::shared_buffer& rest) override;
  bool send_media(conn_id id, const void* data1, size_t size1, const void* data2, size_t size2,
                  const void* data3, size_t size3, const void* data4, size_t size4) override;
  void send_pieces(conn_id id, const void* data1, size_t size1, const void* data2, size_t size2,
                   const void* data3, size_t size3, const void* data4, size_t size4) override;
  void send_reply(conn_id id, std::string_view head, const varn::shared_buffer& body) override;
  void send_pieces_and_linger(conn_id id, const void* data1, size_t size1, const void* data2,
                              size_t size2, const void* data3, size_t size3, const void* data4,
                              size_t size4) override;
  void close(conn_id id) override;
  void close_all() override;
  bool backlogged(conn_id id) override;
  void set_phase(conn_id id, conn_phase phase) override;
  void request_taken(conn_id id) override;
  void leave_phase(conn_id id, conn_phase from, conn_phase to) override;
  bool decide(conn_id id, bool login) override;
  bool take_up_later(conn_id id) override;
  void hold_input(conn_id id, size_t bytes) override;

  void connection_closed(conn_id id) override;
  void post_data(conn_id id, varn::shared_buffer& chunk, bool newcomer) override;
  // Posts an empty record of the given kind.
  void post_event(int kind, conn_id id);

  // Sets up an accepted socket (accept thread); the connection holds slot
  // until it is gone.
  void add_connection(conn_id id, int fd, bool tls, bool ipv6, int listener, conn_slot slot = {},
                      std::string key = std::string());

 private:
  struct worker {
    std::thread thread;
    bool done = false;  // guarded by finished_mutex_
  };

  bool bind_listener(int k, int port);
  void accept_loop(int k);
  void dispatch_loop();
  void deliver(varn::shared_buffer& record);
  // Under events_mutex_: queues record in the newcomers' queue when
  // newcomer says so or the connection has events there still.
  void queue_locked(varn::shared_buffer&& record, bool newcomer);
  // A record taken from the newcomers' queue is being delivered.
  void newcomer_delivered(conn_id id);
  void worker_done(worker& w);
  bool join_for(worker& w, int ms);
  bool end_threads(int ms, bool say);
  shared_buffer_tcp find(conn_id id);
  // True unless the calling thread is this service's dispatcher: what is
  // queued then is stream data pushed by a producer, not a reply, and is held
  // to the media limit.
  bool pushed() const;

  tcp_handle* handler_ = nullptr;
  simple_tcp listeners_[4];
  int ports_[4] = {0, 0, 0, 0};
  bool owns_tls_context_ = false;
  std::atomic<bool> running_{false};
  int stop_fd_ = -1;  // readable from stop until the next start: wakes the accept threads

  std::mutex connections_mutex_;  // guards connections_ and live_threads_
  std::unordered_map<conn_id, shared_buffer_tcp> connections_;
  int live_threads_ = 0;
  std::condition_variable threads_gone_;

  std::mutex events_mutex_;
  std::condition_variable events_ready_;
  std::deque<varn::shared_buffer> events_;
  // Accepts and the data of connections whose first head is not decided
  // yet: delivered ahead of events_, newcomers_per_turn of them for each
  // of events_, so that a newcomer's first request is decided (and a login
  // let in) however much the connections already in have queued, while a
  // flood of newcomers still leaves those in their turns.
  std::deque<varn::shared_buffer> newcomer_events_;
  // Per connection, its events in newcomer_events_ or being delivered from
  // there: until they are out, its later events follow them there, so a
  // connection's events keep their order (its close after its accept).
  std::unordered_map<conn_id, int> newcomer_queued_;
  std::atomic<bool> newcomers_waiting_{false};  // newcomer_events_ holds some

  std::mutex finished_mutex_;
  std::condition_variable finished_;
  worker accept_threads_[4];
  worker dispatcher_;
};
