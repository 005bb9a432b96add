// One accepted connection: its socket, optional TLS session, send queue and thread.
#pragma once
#include "core/buffer.h"
#include "core/net/simple_tcp.h"
#include "servers/net/conn_admission.h"
#include "servers/net/conn_limits.h"
#include "servers/net/tcp_service.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

struct ssl_st;

class buffer_tcp final : public admitted_conn {
 public:
  // Takes over fd (non-blocking). The owner must outlive the thread, which
  // calls owner->connection_closed(id) as its very last use of the owner.
  buffer_tcp(conn_id id, int fd, bool tls, bool ipv6, notify_service* owner);
  ~buffer_tcp();
  buffer_tcp(const buffer_tcp&) = delete;
  buffer_tcp& operator=(const buffer_tcp&) = delete;

  // False when the object could not get its wake-up descriptor.
  bool usable() const { return wake_fd_ != -1; }
  // Starts the connection thread, which keeps self alive until it ends.
  bool start(const std::shared_ptr<buffer_tcp>& self);
  // The admission the connection counts under; given back when its socket
  // is closed (or with the object, when it never ran). Before start.
  void hold(conn_slot slot) {
    slot_ = std::move(slot);
    place_ = slot_.place();
  }
  // Admission's view (any thread): a request is in progress while the phase
  // its session set is the box's own work on one (waiting, queued), whatever
  // bytes wait in either direction; a head or body still coming is none. A
  // connection on its way out (its closing answer queued, or its end asked
  // for) has none.
  bool request_in_progress() const override;
  bool closing() const override { return closing_.load(std::memory_order_relaxed); }
  head_progress progress() const override {
    return {silent_since_ms_.load(std::memory_order_relaxed), handshake_answered_.load(std::memory_order_relaxed)};
  }
  bool serving() const override {
    int p = phase_.load(std::memory_order_relaxed);
    return p == int(conn_phase::streaming) || p == int(conn_phase::session);
  }
  void end_for_newcomer() override { request_close(); }
  // The dispatcher: see tcp_service::decide. From the first call on, the
  // connection's events no longer go ahead of the others' (see
  // notify_service::post_data), whatever the answer: a refusal closing, or
  // a player challenged while the table is full, waits its turn.
  bool decide(bool login) {
    decided_.store(true, std::memory_order_relaxed);
    return decide_place(place_, login);
  }
  // What the peer counts under (conn_admission.h: peer_key). Set before start.
  void set_peer_key(std::string key) { peer_key_ = std::move(key); }
  const std::string& peer_key() const { return peer_key_; }

  // Any thread. Applies the drop rules (threshold: longest send list; a
  // message with `media` set, or pushed, stops above media_pending_limit) and
  // counts the result in net_packet_sent / net_packet_dropped. False when the
  // message was not queued. Any other message is a reply: it is always queued
  // and counts towards the reply backlog. On a plain connection with nothing waiting, the
  // caller writes what the socket takes at once (non-blocking, under the queue
  // lock): one send per message and no thread hand-off, which is what keeps
  // fan-out to many clients cheap. The rest is queued for the thread.
  bool enqueue(const varn::shared_buffer& message, uint32_t threshold, bool pushed = false);
  // Two messages that the drop rules take as one: both are queued, in order,
  // or neither.
  bool enqueue(const varn::shared_buffer& head, const varn::shared_buffer& rest, uint32_t threshold,
               bool pushed = false);
  // Any thread. The connection thread ends the connection at its next wake-up,
  // which this call causes at once; only that thread touches the socket and
  // the TLS session, so a close never races a read or write.
  void request_close();

  // A fan-out calls this for the next connection while it writes to this
  // one: what enqueue's direct write reads is in cache when its turn comes.
  void prefetch() const {
    const char* at = reinterpret_cast<const char*>(this);
    const char* end = reinterpret_cast<const char*>(&sent_directly_) + sizeof sent_directly_;
    for (; at < end; at += 64) __builtin_prefetch(at, 1);
  }

  conn_id id() const { return id_; }
  int64_t pending() const { return pending_.load(); }
  // Any thread (the dispatcher): where the connection stands; see
  // tcp_service::set_phase.
  void set_phase(conn_phase phase);
  void leave_phase(conn_phase from, conn_phase to);
  // More than reply_pending_limit bytes of replies wait: nothing is read, and
  // an empty data event is posted once they have drained below the limit.
  bool backlogged() const { return reply_pending_.load() > reply_pending_limit; }
  // The dispatcher: the server has taken up a data event of n bytes. Reading
  // resumes once what is left waiting is back under input_pending_limit.
  void input_taken(size_t n);
  // The dispatcher: see tcp_service::request_taken.
  void request_taken();
  // The dispatcher: the server keeps this many delivered bytes to take up
  // later (see tcp_service::hold_input); they count against the same limit.
  void hold_input(size_t bytes);
  // The dispatcher: fills an empty data event that takes the server back to
  // what it holds; false when one is queued already.
  bool take_up_event(varn::shared_buffer& record);
  void take_up_delivered() { take_up_queued_ = false; }

 private:
  static void* thread_entry(void* arg);
  void thread_main();
  bool tls_handshake();
  void run_loop();
  bool read_some();
  bool read_plain();
  bool read_tls();
  bool post_chunk(varn::shared_buffer& chunk, size_t n);
  // The thread listens, or bytes from the client have come: admission counts
  // its silence from now until its first head is decided.
  void heard();
  // Reads wait while the server has not taken up what was posted, or while
  // the client has not taken its replies.
  bool reading_allowed() const {
    return !backlogged() && input_pending_.load() + input_held_.load() < read_limit();
  }
  // What waits must be under this for a read. A TLS read takes a whole
  // record (up to 16 kB, however little room is left), so it waits until
  // nothing does: otherwise a client that pipelines made its server hold
  // twice the limit.
  int64_t read_limit() const;
  // Wakes the thread when what waits has fallen under the limit.
  void input_fell(int64_t before);
  // Writes what is queued until the queue is empty or the socket is full;
  // false when the connection must end.
  bool flush();
  bool flush_plain();
  bool flush_tls();
  // The drop rules once for all the messages, then each written or queued
  // in order.
  bool enqueue_all(const varn::shared_buffer* const* messages, size_t count, uint32_t threshold, bool pushed);
  // Under mutex_: true when the thread must be woken for what was queued.
  bool put_locked(const varn::shared_buffer& message, bool media);
  bool take_batch();
  void message_done(const varn::shared_buffer& m);
  void drain_wake();
  void shut_write_side(int64_t now);
  void wake();
  // What the time limits that apply now ask of the thread.
  enum class limit_step {
    go_on,            // left_ms until the first of them runs out (-1: none)
    request_ran_out,  // the request is not complete in time: end
    idle_ran_out,     // end, unless what was read last waits to be taken up
  };
  struct limit_check {
    limit_step step = limit_step::go_on;
    int64_t left_ms = -1;
    conn_phase phase = conn_phase::head;  // the phase the limits were taken for
  };
  limit_check time_left(int64_t now, bool has_out, bool reading) const;
  // Acts on check: false when the connection must end (logged and counted
  // for the report); reading becomes false while the idle close waits for
  // the take-up of what was read.
  bool within_limits(const limit_check& check, bool& reading);
  // The peer has ended its side and nothing it sent or the server owes it
  // is left: what was asked has been answered.
  bool answered_all(bool has_out) const;
  void finish();

  const conn_id id_;
  notify_service* const owner_;
  const bool tls_;
  simple_tcp tcp_;
  int wake_fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<int64_t> pending_{0};
  std::atomic<int64_t> reply_pending_{0};  // the replies of pending_, each with its record_overhead
  std::atomic<int64_t> input_pending_{0};  // posted data events not yet taken up, likewise
  std::atomic<int64_t> input_held_{0};     // delivered, kept by the server for later
  std::atomic<bool> take_up_queued_{false};
  std::atomic<int> phase_{int(conn_phase::head)};
  std::atomic<int64_t> request_since_ms_{0};  // when the request now due began
  // When its server last took a request from it, or a body began.
  std::atomic<int64_t> idle_since_ms_{0};
  // The idle time ran out while what the client sent last waited for its
  // server: the take-up wakes the thread.
  std::atomic<bool> idle_look_again_{false};
  std::atomic<bool> closing_{false};  // a closing answer is queued
  // Of progress(): written by the connection thread alone.
  std::atomic<int64_t> silent_since_ms_{0};
  std::atomic<bool> handshake_answered_{false};
  std::atomic<bool> peer_shut_flag_{false};  // peer_shut_, for the dispatcher
  uint64_t place_ = 0;  // the slot's place in the table, fixed before start
  std::string peer_key_;  // fixed before start
  std::atomic<bool> decided_{false};  // its first head was decided: no newcomer now
  std::atomic<size_t> unsent_{0};  // queued plus taken but not yet written

  std::mutex mutex_;  // guards the fields up to ended_
  std::deque<varn::shared_buffer> queue_;
  size_t head_offset_ = 0;     // bytes of queue_.front() already sent directly
  bool writer_busy_ = false;   // the thread holds taken messages not yet written
  bool wake_armed_ = false;
  bool ended_ = false;         // set before the socket is closed
  std::atomic<bool> sent_directly_{false};

  // Connection thread only.
  ssl_st* ssl_ = nullptr;
  bool tls_broken_ = false;
  std::deque<varn::shared_buffer> out_;  // taken from the queue, oldest first
  size_t out_offset_ = 0;                // bytes of out_.front() already written
  std::unique_ptr<uint8_t[]> stage_;     // TLS: queued bytes joined into one record
  size_t stage_len_ = 0;
  size_t stage_off_ = 0;
  bool want_write_ = false;
  bool linger_ = false;       // a closing message has been written
  bool write_shut_ = false;
  bool peer_shut_ = false;    // the peer has ended its side: nothing more to read
  int64_t linger_since_ms_ = 0;
  int64_t last_activity_ms_ = 0;  // the last byte out, or of a body coming in
  int64_t last_progress_ms_ = 0;
  int64_t reading_since_ms_ = 0;  // last time reads were held back or replies went out
  std::string peer_address_;
  std::string local_address_;
  conn_slot slot_;
};

using shared_buffer_tcp = std::shared_ptr<buffer_tcp>;

// Joins up to four pieces into one new message (a null piece has size 0).
// False when the buffer could not be allocated; nothing is then queued.
bool join_pieces(varn::shared_buffer& out, const void* data1, size_t size1, const void* data2,
                 size_t size2, const void* data3, size_t size3, const void* data4, size_t size4);
