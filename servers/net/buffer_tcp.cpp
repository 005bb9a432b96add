// Connection thread: reads into the service's event queue and drains the send
// queue, each in as few system calls as it can.
#include "servers/net/buffer_tcp.h"

#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/clock.h"
#include "servers/net/client_events.h"
#include "servers/net/end_report.h"
#include "servers/net/memory_return.h"
#include "servers/net/net_counters.h"
#include "servers/net/tls_context.h"
#include "servers/net/tls_handshake_step.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr size_t read_chunk = 16384;
constexpr int io_timeout_ms = 5000;         // no handshake or write progress for this long ends it
constexpr int64_t linger_drain_ms = 2000;   // after a closing message: how long the peer's bytes are still read
constexpr int max_iov = 256;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t thread_stack = 1024 * 1024;
#else
constexpr size_t thread_stack = 256 * 1024;  // hundreds of clients fit a 32-bit address space
#endif

// The clock the connection table keeps its times on.
int64_t now_ms() { return platform::monotonic_ms(); }

// A wait of ms as poll takes it: a clock stepped under a test can make it
// longer than an int holds.
int poll_ms(int64_t ms) { return int(std::clamp<int64_t>(ms, 0, INT_MAX)); }

void address_text(const sockaddr_storage& ss, std::string& text, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) text = buf;
    port = ntohs(a->sin6_port);
  } else if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) text = buf;
    port = ntohs(a->sin_port);
  }
}

// What a queued record counts against its limit.
int64_t record_cost(size_t bytes) { return int64_t(bytes) + record_overhead; }

void set_keepalive(int fd) {
  int on = 1, idle = 60, interval = 5, count = 2;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

bool join_pieces(varn::shared_buffer& out, const void* data1, size_t size1, const void* data2,
                 size_t size2, const void* data3, size_t size3, const void* data4, size_t size4) {
  const void* data[4] = {data1, data2, data3, data4};
  size_t size[4] = {size1, size2, size3, size4};
  size_t total = 0;
  for (int i = 0; i < 4; ++i) {
    if (!data[i]) size[i] = 0;
    if (size[i] > SIZE_MAX - total) return false;
    total += size[i];
  }
  if (!out.payload->reserve(total)) return false;
  uint8_t* at = out.payload->data;
  for (int i = 0; i < 4; ++i) {
    if (!size[i]) continue;
    std::memcpy(at, data[i], size[i]);
    at += size[i];
  }
  out.payload->size = total;
  return true;
}

buffer_tcp::buffer_tcp(conn_id id, int fd, bool tls, bool ipv6, notify_service* owner)
    : id_(id), owner_(owner), tls_(tls) {
  tcp_.adopt(fd, ipv6);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  request_since_ms_ = now_ms();  // the first request (and a TLS handshake) is timed from accept
}

buffer_tcp::~buffer_tcp() {
  if (ssl_) SSL_free(ssl_);
  tcp_.close();
  if (wake_fd_ != -1) ::close(wake_fd_);
}

bool buffer_tcp::start(const std::shared_ptr<buffer_tcp>& self) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, thread_stack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* keep = new std::shared_ptr<buffer_tcp>(self);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, &buffer_tcp::thread_entry, keep);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete keep;
    return false;
  }
  return true;
}

void* buffer_tcp::thread_entry(void* arg) {
  std::unique_ptr<std::shared_ptr<buffer_tcp>> self(static_cast<std::shared_ptr<buffer_tcp>*>(arg));
  (*self)->thread_main();
  return nullptr;
}

bool buffer_tcp::enqueue(const varn::shared_buffer& message, uint32_t threshold, bool pushed) {
  const varn::shared_buffer* one[] = {&message};
  return enqueue_all(one, 1, threshold, pushed);
}

bool buffer_tcp::enqueue(const varn::shared_buffer& head, const varn::shared_buffer& rest, uint32_t threshold,
                         bool pushed) {
  const varn::shared_buffer* both[] = {&head, &rest};
  return enqueue_all(both, 2, threshold, pushed);
}

bool buffer_tcp::enqueue_all(const varn::shared_buffer* const* messages, size_t count, uint32_t threshold,
                             bool pushed) {
  bool wake = false;
  bool media = pushed;
  for (size_t i = 0; i < count; ++i) media = media || messages[i]->media;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    if (unsent_.load() > threshold || (media && pending_.load() > media_pending_limit)) {
      ++net_packet_dropped;
      return false;
    }
    for (size_t i = 0; i < count; ++i) wake = put_locked(*messages[i], media) || wake;
  }
  // One wake-up per drain: later messages ride along with the first.
  if (wake) {
    uint64_t one = 1;
    ssize_t rc = ::write(wake_fd_, &one, sizeof one);
    (void)rc;
  }
  return true;
}

bool buffer_tcp::put_locked(const varn::shared_buffer& message, bool media) {
  ++net_packet_sent;
  if (message.close_after_send) closing_.store(true, std::memory_order_relaxed);
  size_t size = message.size();
  size_t done = 0;
  // Direct write: only when nothing is waiting (order is kept), never on a
  // TLS session (owned by the thread), never once close was asked for, and
  // not for a lingering message (its thread keeps the idle count).
  if (!tls_ && !writer_busy_ && queue_.empty() && running_ && !message.close_after_send && size) {
    ssize_t n;
    do {
      n = ::send(tcp_.sock, message.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      done = size_t(n);
      sent_directly_.store(true, std::memory_order_relaxed);  // only a hint for the idle clock
    }
    if (done == size) return false;
    // The rest (or, after an error, all of it) goes to the thread, which
    // meets the error itself and ends the connection.
  }
  queue_.push_back(message);
  queue_.back().media = media;  // this connection's copy: tells replies apart when written
  if (queue_.size() == 1) head_offset_ = done;
  ++unsent_;
  pending_ += int64_t(size);
  if (!media) reply_pending_ += record_cost(size);
  if (wake_armed_) return false;
  wake_armed_ = true;
  return true;
}

void buffer_tcp::request_close() {
  running_ = false;
  wake();
  // Its handshake may wait for a step: it gives up its turn at once.
  if (tls_) wake_tls_step_waiters();
}

void buffer_tcp::wake() {
  uint64_t one = 1;
  ssize_t rc = ::write(wake_fd_, &one, sizeof one);
  (void)rc;
}

int64_t buffer_tcp::read_limit() const { return tls_ ? 1 : input_pending_limit; }

void buffer_tcp::input_fell(int64_t before) {
  if (before >= read_limit() && input_pending_.load() + input_held_.load() < read_limit()) wake();
}

void buffer_tcp::input_taken(size_t n) {
  int64_t before = input_pending_.fetch_sub(record_cost(n)) + input_held_.load();
  input_fell(before);
  // A half-closed connection ends once what it sent is answered, and one
  // whose idle time ran out while this waited is looked at again.
  if (peer_shut_flag_.load(std::memory_order_relaxed) || idle_look_again_.exchange(false)) wake();
}

void buffer_tcp::request_taken() {
  int64_t now = now_ms();
  // What follows it began after it: a request begun behind it is timed from now.
  request_since_ms_ = now;
  idle_since_ms_ = now;
}

void buffer_tcp::hold_input(size_t bytes) {
  int64_t before = input_held_.exchange(int64_t(bytes)) + input_pending_.load();
  input_fell(before);
}

bool buffer_tcp::take_up_event(varn::shared_buffer& record) {
  if (take_up_queued_.exchange(true)) return false;
  // Set by the thread before it posted the data the server holds.
  record.peer_address = peer_address_;
  record.local_address = local_address_;
  return true;
}

namespace {
// A request left for its turn keeps the clock its head started: the turn
// renews nothing.
bool timed_as_request(int phase) {
  return phase == int(conn_phase::head) || phase == int(conn_phase::body) || phase == int(conn_phase::queued);
}
}  // namespace

void buffer_tcp::set_phase(conn_phase phase) {
  int p = int(phase);
  int before = phase_.load(std::memory_order_relaxed);
  if (before == p) return;
  // The clock is set before the phase, so the thread never sees the new
  // phase with an old start.
  if (timed_as_request(p) && !timed_as_request(before)) request_since_ms_ = now_ms();
  // A body begins: its reads are timed from now.
  if (p == int(conn_phase::login_body)) idle_since_ms_ = now_ms();
  phase_ = p;
  wake();  // the thread waits with the limits of the old phase
}

void buffer_tcp::leave_phase(conn_phase from, conn_phase to) {
  int expected = int(from);
  // Neither phase is timed as a request: no clock to start.
  if (!timed_as_request(int(to)) && phase_.compare_exchange_strong(expected, int(to))) wake();
}

buffer_tcp::limit_check buffer_tcp::time_left(int64_t now, bool has_out, bool reading) const {
  const connection_timeouts limits = current_connection_timeouts();
  limit_check check;
  auto consider = [&](int64_t l) {
    if (check.left_ms < 0 || l < check.left_ms) check.left_ms = std::max<int64_t>(0, l);
  };
  int p = phase_.load();
  check.phase = conn_phase(p);
  // A request cannot come in while this side holds its reads back, and a
  // client taking its replies is not dawdling over its next request. Bytes
  // that trickle in do not move the deadline.
  if (timed_as_request(p) && reading && !has_out) {
    int64_t since = std::max(request_since_ms_.load(), reading_since_ms_);
    if (now - since >= limits.request_ms) {
      check.step = limit_step::request_ran_out;
      return check;
    }
    consider(since + limits.request_ms - now);
  }
  bool idle_limited = p == int(conn_phase::idle) || p == int(conn_phase::streaming) || p == int(conn_phase::login_body);
  if (idle_limited && !has_out) {
    // From the last request, byte out or start or byte of a body: what else the
    // client sends (line ends between requests, bytes behind a stream)
    // renews nothing.
    int64_t since = std::max(last_activity_ms_, idle_since_ms_.load());
    if (now - since < limits.idle_ms)
      consider(since + limits.idle_ms - now);
    else
      check.step = limit_step::idle_ran_out;
  }
  return check;
}

bool buffer_tcp::within_limits(const limit_check& check, bool& reading) {
  if (check.step == limit_step::request_ran_out) {
    log_debug("connection %u: no complete request within %d ms, closing", id_,
              current_connection_timeouts().request_ms);
    report_connection_end(conn_limit::request_deadline, check.phase);
    return false;
  }
  if (check.step != limit_step::idle_ran_out) return true;
  // What it sent last may be a request its server has not taken up yet:
  // nothing more is read, and the take-up wakes this thread to look again
  // (the flag is up before input_pending_ is read, so a take-up in between
  // sees it). A request among it starts the clock again; anything else
  // (line ends sent faster than they are taken) holds the close off no
  // longer than it takes to take up what was read.
  reading = false;
  idle_look_again_ = true;
  if (input_pending_.load() != 0) return true;
  idle_look_again_ = false;
  log_debug("connection %u: idle for %d ms, closing", id_, current_connection_timeouts().idle_ms);
  report_connection_end(conn_limit::idle, check.phase);
  return false;
}

bool buffer_tcp::request_in_progress() const {
  if (!running_.load() || closing_.load(std::memory_order_relaxed)) return false;
  // Only the session knows, and only the box's own work counts: a head or
  // body still coming, bytes held behind a stream or between requests,
  // requests pipelined behind replies and replies going out are none, however
  // long the client draws them out.
  int p = phase_.load();
  return p == int(conn_phase::waiting) || p == int(conn_phase::queued);
}

bool buffer_tcp::answered_all(bool has_out) const {
  if (!peer_shut_ || has_out || unsent_.load() != 0) return false;
  if (input_pending_.load() + input_held_.load() != 0) return false;
  // A reply that goes on and a request the box still works on stay: the
  // peer may read on while it sends nothing. A session whose media goes
  // elsewhere does not: its client can send nothing more on it.
  int p = phase_.load();
  return p != int(conn_phase::waiting) && p != int(conn_phase::streaming);
}

void buffer_tcp::drain_wake() {
  uint64_t value;
  ssize_t rc = ::read(wake_fd_, &value, sizeof value);
  (void)rc;
}

void buffer_tcp::thread_main() {
  ignore_sigpipe_once();
  int fd = tcp_.sock;

  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  int local_port = 0, peer_port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    address_text(local, local_address_, local_port);
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    address_text(peer, peer_address_, peer_port);
  log_debug("%s: self:%s,%d  peer:%s,%d", "thread_loop", local_address_.c_str(), local_port,
            peer_address_.c_str(), peer_port);

  set_keepalive(fd);
  std::string name = "tcp_" + peer_address_;
  ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  thread_registry::instance().add(name, true);

  last_activity_ms_ = last_progress_ms_ = now_ms();
  heard();  // listening from now
  if (!tls_ || tls_handshake()) run_loop();
  finish();
  owner_->connection_closed(id_);
  unregister_thread(true);
  note_connection_ended();
}

// The handshake runs here, on the connection's own thread, so a client that
// never sends its ClientHello holds up nobody else.
bool buffer_tcp::tls_handshake() {
  ssl_ = new_tls_session();
  if (!ssl_) {
    log_error("https SSL_new failed!");
    return false;
  }
  SSL_set_fd(ssl_, tcp_.sock);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_set_accept_state(ssl_);
  // Nothing can be done before the client's first bytes arrive.
  short events = POLLIN;
  for (;;) {
    if (!running_) return false;
    // The handshake is part of the first request's time.
    int64_t left = request_since_ms_.load() + current_connection_timeouts().request_ms - now_ms();
    if (left <= 0) {
      log_debug("connection %u: no TLS handshake and request within %d ms, closing", id_,
                current_connection_timeouts().request_ms);
      report_connection_end(conn_limit::tls_handshake, conn_phase::head);
      return false;
    }
    pollfd fds[2] = {{tcp_.sock, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, poll_ms(std::min<int64_t>(io_timeout_ms, left)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && left < io_timeout_ms) continue;  // the request limit, checked above
    if (n <= 0) {
      count_client_event("TLS handshakes failed", peer_key_);
      return false;
    }
    if (fds[1].revents & POLLIN) drain_wake();
    if (!(fds[0].revents & (events | POLLHUP | POLLERR))) continue;
    // Its bytes count before a step is free to take them: a client waiting
    // its turn is not one that sends nothing.
    if (fds[0].revents & POLLIN) {
      char first;
      if (::recv(tcp_.sock, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1) heard();
    }
    // A free step is waited for within the deadline, and only while the
    // connection is wanted.
    tls_step_result step = tls_accept_step(ssl_, left, running_);
    if (step.waited_out) continue;  // the deadline or the end, seen above
    // The box has answered: the client's hello was whole, and the handshake
    // is under way (a hello that stops half-way leaves nothing to answer).
    if (BIO_number_written(SSL_get_wbio(ssl_)) > 0) handshake_answered_.store(true, std::memory_order_relaxed);
    if (step.rc == 1) break;
    events = step.error == SSL_ERROR_WANT_READ ? POLLIN : step.error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events) {
      tls_broken_ = true;
      count_client_event("TLS handshakes failed", peer_key_);
      return false;
    }
  }
  count_client_event(std::string("TLS connections using ") + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)),
                     peer_key_);
  stage_.reset(new uint8_t[tls_record_limit]);
  return true;
}

void buffer_tcp::run_loop() {
  // Messages queued during the TLS handshake: their wake-up was used up there.
  if (!flush()) return;
  while (running_) {
    bool has_out = !out_.empty() || stage_off_ < stage_len_;
    int64_t now = now_ms();
    int timeout = -1;
    if (has_out && want_write_) timeout = poll_ms(io_timeout_ms - (now - last_progress_ms_));
    if (linger_ && write_shut_ && !has_out) {
      int left = poll_ms(linger_drain_ms - (now - linger_since_ms_));
      if (timeout < 0 || left < timeout) timeout = left;
    }
    // A client with too many replies waiting gets no further request read
    // until it has taken them, and one whose requests the server has not
    // taken up yet none until it has.
    bool reading = reading_allowed() && !peer_shut_;
    // Nor does a request run out of time while replies are going out.
    if (!reading || has_out) reading_since_ms_ = now;
    const limit_check limits = time_left(now, has_out, reading);
    if (!within_limits(limits, reading)) return;
    if (limits.left_ms > 0 && (timeout < 0 || limits.left_ms < timeout)) timeout = poll_ms(limits.left_ms);
    short events = reading ? POLLIN : 0;
    if (want_write_) events |= POLLOUT;
    pollfd fds[2] = {{tcp_.sock, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (!running_) return;
    if (n > 0) {
      if (fds[1].revents & POLLIN) drain_wake();
      // A peer that has hung up while reads are held takes no answer: what
      // it sent and was not read is dropped with the connection.
      if (!reading && (fds[0].revents & (POLLHUP | POLLERR))) return;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && reading && !read_some()) return;
    }
    if (!flush()) return;

    now = now_ms();
    if (sent_directly_.exchange(false)) last_activity_ms_ = now;
    has_out = !out_.empty() || stage_off_ < stage_len_;
    if (has_out && now - last_progress_ms_ >= io_timeout_ms) {
      log_debug("connection %u: nothing taken for %d ms, closing", id_, io_timeout_ms);
      report_connection_end(conn_limit::write_stall, conn_phase(phase_.load()));
      return;
    }
    if (answered_all(has_out)) return;
    if (linger_ && write_shut_ && peer_shut_ && !has_out) return;  // both sides are done
    // A closing message is out: end our side at once, and the connection when
    // the peer closes too or the drain time is over (closing with unread
    // bytes would reset the connection under the reply).
    if (linger_ && !has_out) {
      if (!write_shut_) shut_write_side(now);
      if (now - linger_since_ms_ >= linger_drain_ms) return;
    }
    bool may_read = reading_allowed() && !peer_shut_;
    if (!within_limits(time_left(now, has_out, may_read), may_read)) return;
  }
}

void buffer_tcp::shut_write_side(int64_t now) {
  write_shut_ = true;
  linger_since_ms_ = now;
  if (ssl_) {
    ERR_clear_error();
    if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
  }
  ::shutdown(tcp_.sock, SHUT_WR);
}

bool buffer_tcp::read_some() { return ssl_ ? read_tls() : read_plain(); }

void buffer_tcp::heard() {
  if (!decided_.load(std::memory_order_relaxed)) silent_since_ms_.store(now_ms(), std::memory_order_relaxed);
}

bool buffer_tcp::post_chunk(varn::shared_buffer& chunk, size_t n) {
  if (n) heard();
  chunk.payload->size = n;
  // A short read gives back the rest of its block while it waits in the queue.
  if (n < chunk.payload->capacity) chunk.payload->shrink_to_fit();
  input_pending_ += record_cost(n);
  chunk.peer_address = peer_address_;
  chunk.local_address = local_address_;
  // A body coming in is a request's; anything else the client sends counts
  // only once its server takes a request from it (request_taken).
  if (n && phase_.load(std::memory_order_relaxed) == int(conn_phase::login_body)) last_activity_ms_ = now_ms();
  owner_->post_data(id_, chunk, !decided_.load(std::memory_order_relaxed));
  return true;
}

bool buffer_tcp::read_plain() {
  // No more than what keeps the connection's input under its limit.
  int64_t room = input_pending_limit - input_pending_.load() - input_held_.load();
  size_t size = size_t(std::clamp<int64_t>(room, 1, int64_t(read_chunk)));
  // Straight into a block of its own: a landing area of a whole read on the
  // stack would be touched by every connection's thread, and a thousand
  // held connections would keep it resident.
  varn::shared_buffer chunk;
  if (!chunk.payload->reserve(size)) return false;
  ssize_t n = ::recv(tcp_.sock, chunk.payload->data, size, 0);
  if (n > 0) return post_chunk(chunk, size_t(n));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n == 0) {
    // A half-close: what the peer sent before it is still answered.
    peer_shut_ = true;
    peer_shut_flag_.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool buffer_tcp::read_tls() {
  // One record per round; what OpenSSL already holds of it is read at once.
  do {
    varn::shared_buffer chunk;
    if (!chunk.payload->reserve(read_chunk)) return false;
    ERR_clear_error();
    int n = SSL_read(ssl_, chunk.payload->data, int(read_chunk));
    if (n > 0) {
      post_chunk(chunk, size_t(n));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) return true;
    if (err == SSL_ERROR_WANT_WRITE) {
      want_write_ = true;
      return true;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      // The peer's close_notify: as a half-close.
      peer_shut_ = true;
      peer_shut_flag_.store(true, std::memory_order_relaxed);
      ERR_clear_error();
      return true;
    }
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) tls_broken_ = true;
    ERR_clear_error();
    return false;
  } while (SSL_pending(ssl_) > 0);
  return true;
}

bool buffer_tcp::take_batch() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_armed_ = false;
  writer_busy_ = !queue_.empty();
  if (queue_.empty()) return false;
  out_.swap(queue_);
  out_offset_ = head_offset_;
  head_offset_ = 0;
  return true;
}

void buffer_tcp::message_done(const varn::shared_buffer& m) {
  pending_ -= int64_t(m.size());
  --unsent_;
  if (m.close_after_send) linger_ = true;
  if (!m.media) {
    int64_t cost = record_cost(m.size());
    int64_t before = reply_pending_.fetch_sub(cost);
    if (before > reply_pending_limit && before - cost <= reply_pending_limit) {
      // The server held back requests it had received: let it take them up.
      varn::shared_buffer resume;
      post_chunk(resume, 0);
    }
  }
}

bool buffer_tcp::flush() { return ssl_ ? flush_tls() : flush_plain(); }

// Every queued message goes out in one sendmsg per batch (up to max_iov
// pieces), not one call per message.
bool buffer_tcp::flush_plain() {
  for (;;) {
    if (out_.empty()) {
      if (!take_batch()) {
        want_write_ = false;
        return true;
      }
      last_progress_ms_ = now_ms();  // the stall clock runs only while data waits
    }
    iovec iov[max_iov];
    int count = 0;
    size_t asked = 0;
    size_t skip = out_offset_;
    for (auto it = out_.begin(); it != out_.end() && count < max_iov; ++it) {
      size_t size = it->size();
      if (size > skip) {
        iov[count].iov_base = it->payload->data + skip;
        iov[count].iov_len = size - skip;
        asked += size - skip;
        ++count;
      }
      skip = 0;
    }
    size_t written = 0;
    if (count) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = size_t(count);
      ssize_t n = ::sendmsg(tcp_.sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          want_write_ = true;
          return true;
        }
        return false;
      }
      written = size_t(n);
      last_progress_ms_ = last_activity_ms_ = now_ms();
    }
    // Retire what was written, including empty messages on the way.
    size_t left = written;
    while (!out_.empty()) {
      size_t rest = out_.front().size() - out_offset_;
      if (rest > left) {
        out_offset_ += left;
        break;
      }
      left -= rest;
      message_done(out_.front());
      out_.pop_front();
      out_offset_ = 0;
    }
    if (written < asked) {
      want_write_ = true;
      return true;
    }
  }
}

// TLS: queued messages are joined into records of up to tls_record_limit, so
// many small messages cost one SSL_write rather than one each.
bool buffer_tcp::flush_tls() {
  for (;;) {
    if (stage_off_ == stage_len_) {
      stage_off_ = stage_len_ = 0;
      if (out_.empty()) {
        if (!take_batch()) {
          want_write_ = false;
          return true;
        }
        last_progress_ms_ = now_ms();
      }
      while (!out_.empty() && stage_len_ < tls_record_limit) {
        const auto& m = out_.front();
        size_t take = std::min(m.size() - out_offset_, tls_record_limit - stage_len_);
        if (take) std::memcpy(stage_.get() + stage_len_, m.payload->data + out_offset_, take);
        stage_len_ += take;
        out_offset_ += take;
        if (out_offset_ == m.size()) {
          message_done(m);
          out_.pop_front();
          out_offset_ = 0;
        }
      }
      if (stage_len_ == 0) continue;
    }
    ERR_clear_error();
    int n = SSL_write(ssl_, stage_.get() + stage_off_, int(stage_len_ - stage_off_));
    if (n > 0) {
      stage_off_ += size_t(n);
      last_progress_ms_ = last_activity_ms_ = now_ms();
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      want_write_ = err == SSL_ERROR_WANT_WRITE;
      return true;
    }
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) tls_broken_ = true;
    ERR_clear_error();
    return false;
  }
}

void buffer_tcp::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    queue_.clear();
  }
  out_.clear();
  unsent_ = 0;
  pending_ = 0;
  reply_pending_ = 0;
  if (ssl_) {
    // Best effort close_notify; never after a fatal TLS error.
    if (!tls_broken_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // Closed without a line of its own: a crowd of clients makes one line of
  // the summaries, not one each.
  if (tcp_.sock != -1) {
    ::shutdown(tcp_.sock, SHUT_RDWR);
    ::close(tcp_.sock);
    tcp_.sock = -1;
    count_client_event("connections closed", peer_key_);
  }
  // The place is free before the close event goes out.
  slot_.release();
}
