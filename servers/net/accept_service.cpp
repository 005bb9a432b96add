// Listeners, accept threads, the event queue and its dispatcher.
#include "servers/net/accept_service.h"

#include "core/config/config.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "core/validate.h"
#include "servers/net/conn_admission.h"
#include "servers/net/event_origin.h"
#include "servers/net/tls_context.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::mutex listen_address_mutex;
std::string listen_host;

std::mutex id_mutex;
uint32_t id_counter = 100;

const char* const still_running_message[4] = {
    "accept_thread0_ipv6(%d) thread is running",
    "accept_thread1_ipv6(%d) thread is running",
    "accept_thread0_ipv6(%d) thread is running",
    "accept_thread0_ipv6(%d) thread is running",
};

// Out of descriptors or memory: wait instead of spinning on accept.
bool accept_error_needs_pause(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Newcomers' events the dispatcher delivers for each event of the others
// while both wait: newcomers go first, but a flood of them (unfinished
// heads trickling in) still leaves those already in their turns.
constexpr int newcomers_per_turn = 4;

// The service whose events this thread delivers (dispatcher threads only).
thread_local const accept_service* delivering_service = nullptr;

}  // namespace

void set_listen_address(const std::string& host) {
  std::lock_guard<std::mutex> lock(listen_address_mutex);
  listen_host = host;
}

std::string listen_address() {
  std::lock_guard<std::mutex> lock(listen_address_mutex);
  return listen_host;
}

conn_id allocate_conn_id() {
  std::lock_guard<std::mutex> lock(id_mutex);
  for (;;) {
    uint32_t b = id_counter;
    if (b < 100) {
      id_counter = 101;
      return 100;
    }
    id_counter = b + 1;
    if (b % 2 == 0) return b;
  }
}

std::unique_ptr<tcp_service> create_tcp_service() { return std::make_unique<accept_service>(); }

accept_service::accept_service() { stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

accept_service::~accept_service() {
  stop();
  // Threads that missed stop's short wait are waited for now: nothing may
  // outlive the object it runs on.
  for (auto& w : accept_threads_)
    if (w.thread.joinable()) w.thread.join();
  close_all();
  {
    std::unique_lock<std::mutex> lock(connections_mutex_);
    threads_gone_.wait(lock, [&] { return live_threads_ == 0; });
  }
  if (dispatcher_.thread.joinable()) dispatcher_.thread.join();
  for (auto& l : listeners_) l.close();
  if (owns_tls_context_) free_tls_context();
  if (stop_fd_ != -1) ::close(stop_fd_);
}

void accept_service::set_handle(tcp_handle* handler) { handler_ = handler; }

bool accept_service::bind_listener(int k, int port) {
  simple_tcp& l = listeners_[k];
  ports_[k] = port;
  std::string host = listen_address();
  bool bound = false;
  if (!host.empty() && is_ipv4(host)) {
    bound = l.listen_v4(host.c_str(), port);
    if (!bound) log_error("ipv4 bind %d failed!", port);
  } else {
    bound = l.listen_v6(host.empty() ? "::" : host.c_str(), port);
    if (!bound) {
      log_error("ipv6 bind %d failed!", port);
      if (host.empty()) {
        bound = l.listen_v4("0.0.0.0", port);
        if (!bound) log_error("ipv4 bind %d failed!", port);
      }
    }
  }
  if (!bound) log_error("port %d could not be opened: is another program using it?", port);
  // Non-blocking, so a client that resets between poll and accept cannot
  // block the accept thread.
  if (bound) ::fcntl(l.sock, F_SETFL, ::fcntl(l.sock, F_GETFL, 0) | O_NONBLOCK);
  return bound;
}

// Joins the accept threads in order, closing each one's listener once it
// has ended (only then, so no thread can accept on a reused descriptor), then
// the dispatcher, then frees the TLS context. Gives up at the first thread
// that does not end within `ms`, naming it in the log when `say` is set;
// false then, and a later call goes on from there.
bool accept_service::end_threads(int ms, bool say) {
  for (int k = 0; k < 4; ++k) {
    worker& w = accept_threads_[k];
    if (w.thread.joinable() && !join_for(w, ms)) {
      if (say) log_info(still_running_message[k], ports_[k]);
      return false;
    }
    listeners_[k].close();
  }
  if (dispatcher_.thread.joinable() && !join_for(dispatcher_, ms)) {
    if (say) log_info("mt2st service(%d,%d) thread is running", ports_[0], ports_[1]);
    return false;
  }
  if (owns_tls_context_) {
    free_tls_context();
    owns_tls_context_ = false;
  }
  return true;
}

bool accept_service::start(int port1, int port2, int tls_port1, int tls_port2) {
  if (running_ || stop_fd_ == -1) return false;
  // What a stop that gave up on a thread left undone is finished now, once
  // that thread has ended.
  if (!end_threads(0, false)) return false;

  uint64_t drained;
  while (::read(stop_fd_, &drained, sizeof drained) > 0) {
  }

  for (int k = 0; k < 4; ++k) ports_[k] = 0;
  if (port1) bind_listener(0, port1);
  if (port2) bind_listener(1, port2);
  if (tls_port1 || tls_port2) {
    int rc = init_tls_context();
    if (rc == 0) {
      owns_tls_context_ = true;
      if (tls_port1) bind_listener(2, tls_port1);
      if (tls_port2) bind_listener(3, tls_port2);
    } else {
      // A TLS port never serves plain text: without a context it stays closed.
      log_error("https ports %d,%d not opened: no TLS context (certificate or key error %d)",
                tls_port1, tls_port2, rc);
      ports_[2] = tls_port1;
      ports_[3] = tls_port2;
    }
  }

  bool any = false;
  for (auto& l : listeners_) any = any || l.sock != -1;
  if (!any) return false;

  running_ = true;
  for (int k = 0; k < 4; ++k) {
    if (listeners_[k].sock == -1) continue;
    accept_threads_[k].done = false;
    accept_threads_[k].thread = std::thread([this, k] { accept_loop(k); });
  }
  dispatcher_.done = false;
  dispatcher_.thread = std::thread([this] { dispatch_loop(); });
  return true;
}

void accept_service::worker_done(worker& w) {
  {
    std::lock_guard<std::mutex> lock(finished_mutex_);
    w.done = true;
  }
  finished_.notify_all();
}

bool accept_service::join_for(worker& w, int ms) {
  {
    std::unique_lock<std::mutex> lock(finished_mutex_);
    if (!finished_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return w.done; })) return false;
  }
  w.thread.join();
  return true;
}

void accept_service::stop() {
  running_ = false;
  uint64_t one = 1;
  ssize_t rc = ::write(stop_fd_, &one, sizeof one);
  (void)rc;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
  }
  events_ready_.notify_all();
  // Refuse new clients at once; the descriptors are closed only after their
  // accept threads have ended, so no thread can accept on a reused number.
  for (auto& l : listeners_)
    if (l.sock != -1) ::shutdown(l.sock, SHUT_RDWR);
  end_threads(10, true);
}

void accept_service::accept_loop(int k) {
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "ipv6_accept%d_", k);
  set_thread_name_n(prefix, ports_[k], false);
  int listen_fd = listeners_[k].sock;
  bool tls = k >= 2;
  bool ipv6 = listeners_[k].ipv6;
  while (running_) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (!running_) break;
    if (n < 0) {
      if (errno != EINTR) pause_ms(100);
      continue;
    }
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents) pause_ms(100);
      continue;
    }
    // Descriptor 0 is a valid socket (daemons run with standard input closed).
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
      if (accept_error_needs_pause(errno)) pause_ms(100);
      continue;
    }
    // When no room can be made for it the connection ends at once: it never
    // gets a thread, and the descriptors stay for other clients and the rest
    // of the box.
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) local.ss_family = AF_UNSPEC;
    std::string key = peer_key(peer, &local);
    conn_slot slot = admit_connection(key, tls);
    if (!slot) {
      ::close(fd);
      continue;
    }
    add_connection(allocate_conn_id(), fd, tls, ipv6, k, std::move(slot), std::move(key));
  }
  unregister_thread(false);
  worker_done(accept_threads_[k]);
}

void accept_service::add_connection(conn_id id, int fd, bool tls, bool ipv6, int listener, conn_slot slot,
                                    std::string key) {
  auto c = std::make_shared<buffer_tcp>(id, fd, tls, ipv6, this);
  c->set_peer_key(std::move(key));
  slot.watch(c);
  c->hold(std::move(slot));
  if (!c->usable()) return;  // the object closes the socket
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    if (connections_.count(id)) return;
    connections_.emplace(id, c);
    ++live_threads_;
  }
  // Registered before the accept event is posted, so a reply queued from
  // on_accept finds the connection.
  post_event(tcp_event_accept0 + listener, id);
  if (!c->start(c)) {
    log_error("connection %u: no thread", id);
    connection_closed(id);
  }
}

// The setters may change it while media flows.
static uint32_t drop_threshold() { return config_number(box_cfg().net_packet_drop_threshold); }

bool accept_service::pushed() const { return delivering_service != this; }

shared_buffer_tcp accept_service::find(conn_id id) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

void accept_service::send(conn_id id, const varn::shared_buffer& message) {
  if (auto c = find(id)) c->enqueue(message, drop_threshold(), pushed());
}

void accept_service::send_to_set(const std::set<conn_id>& ids, const void* data1, size_t size1,
                                 const void* data2, size_t size2, const void* data3, size_t size3,
                                 const void* data4, size_t size4, int media) {
  if (ids.empty()) return;
  std::vector<shared_buffer_tcp> targets;
  targets.reserve(ids.size());
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (conn_id id : ids) {
      auto it = connections_.find(id);
      if (it != connections_.end()) targets.push_back(it->second);
    }
  }
  if (targets.empty()) return;
  varn::shared_buffer message;
  if (!join_pieces(message, data1, size1, data2, size2, data3, size3, data4, size4)) return;
  message.media = media;
  uint32_t threshold = drop_threshold();
  bool from_producer = pushed();
  for (auto& c : targets) c->enqueue(message, threshold, from_producer);
}

conn_handle accept_service::resolve(conn_id id) { return conn_handle{id, find(id)}; }

void accept_service::send_to_handles(const conn_handles& targets, const varn::shared_buffer& head,
                                     const varn::shared_buffer& rest) {
  if (targets.empty()) return;
  uint32_t threshold = drop_threshold();
  bool from_producer = pushed();
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i + 1 < targets.size() && targets[i + 1].conn) targets[i + 1].conn->prefetch();
    if (targets[i].conn) targets[i].conn->enqueue(head, rest, threshold, from_producer);
  }
}

void accept_service::send_to_handles(const conn_handles& targets, const varn::shared_buffer& message) {
  if (targets.empty()) return;
  uint32_t threshold = drop_threshold();
  bool from_producer = pushed();
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i + 1 < targets.size() && targets[i + 1].conn) targets[i + 1].conn->prefetch();
    if (targets[i].conn) targets[i].conn->enqueue(message, threshold, from_producer);
  }
}

bool accept_service::send_media(conn_id id, const void* data1, size_t size1, const void* data2, size_t size2,
                                const void* data3, size_t size3, const void* data4, size_t size4) {
  auto c = find(id);
  if (!c) return false;
  varn::shared_buffer message;
  if (!join_pieces(message, data1, size1, data2, size2, data3, size3, data4, size4)) return false;
  message.media = 1;
  return c->enqueue(message, drop_threshold(), pushed());
}

void accept_service::send_pieces(conn_id id, const void* data1, size_t size1, const void* data2,
                                 size_t size2, const void* data3, size_t size3, const void* data4,
                                 size_t size4) {
  auto c = find(id);
  if (!c) return;
  varn::shared_buffer message;
  if (!join_pieces(message, data1, size1, data2, size2, data3, size3, data4, size4)) return;
  c->enqueue(message, drop_threshold(), pushed());
}

void accept_service::send_reply(conn_id id, std::string_view head, const varn::shared_buffer& body) {
  auto c = find(id);
  if (!c) return;
  varn::shared_buffer first;
  if (!join_pieces(first, head.data(), head.size(), nullptr, 0, nullptr, 0, nullptr, 0)) return;
  // A reply whatever thread queues it: never dropped for its size.
  c->enqueue(first, reply_body(body), drop_threshold(), false);
}

void accept_service::send_pieces_and_linger(conn_id id, const void* data1, size_t size1,
                                            const void* data2, size_t size2, const void* data3,
                                            size_t size3, const void* data4, size_t size4) {
  auto c = find(id);
  if (!c) return;
  varn::shared_buffer message;
  if (!join_pieces(message, data1, size1, data2, size2, data3, size3, data4, size4)) return;
  message.close_after_send = 1;
  c->enqueue(message, drop_threshold(), pushed());
}

void accept_service::close(conn_id id) {
  if (auto c = find(id)) c->request_close();
}

bool accept_service::backlogged(conn_id id) {
  auto c = find(id);
  return c && c->backlogged();
}

void accept_service::set_phase(conn_id id, conn_phase phase) {
  if (auto c = find(id)) c->set_phase(phase);
}

void accept_service::request_taken(conn_id id) {
  if (auto c = find(id)) c->request_taken();
}

void accept_service::leave_phase(conn_id id, conn_phase from, conn_phase to) {
  if (auto c = find(id)) c->leave_phase(from, to);
}

bool accept_service::decide(conn_id id, bool login) {
  auto c = find(id);
  return c && c->decide(login);
}

bool accept_service::take_up_later(conn_id id) {
  auto c = find(id);
  if (!c) return true;  // gone: its close event follows
  varn::shared_buffer record;
  if (c->take_up_event(record)) {
    record.codec = tcp_event_take_up;
    record.conn = int(id);
    {
      std::lock_guard<std::mutex> lock(events_mutex_);
      queue_locked(std::move(record), false);
    }
    events_ready_.notify_one();
  }
  return true;
}

void accept_service::hold_input(conn_id id, size_t bytes) {
  if (auto c = find(id)) c->hold_input(bytes);
}

void accept_service::close_all() {
  std::map<conn_id, shared_buffer_tcp> open;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    open.insert(connections_.begin(), connections_.end());
  }
  for (auto& [id, c] : open) c->request_close();
}

void accept_service::connection_closed(conn_id id) {
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.erase(id);
  }
  post_event(tcp_event_close, id);
  // Last touch of this object by the connection thread.
  std::lock_guard<std::mutex> lock(connections_mutex_);
  --live_threads_;
  threads_gone_.notify_all();
}

void accept_service::post_data(conn_id id, varn::shared_buffer& chunk, bool newcomer) {
  chunk.codec = tcp_event_data;
  chunk.conn = int(id);
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    queue_locked(varn::shared_buffer(chunk), newcomer);
  }
  events_ready_.notify_one();
}

void accept_service::queue_locked(varn::shared_buffer&& record, bool newcomer) {
  conn_id id = conn_id(record.conn);
  if (!newcomer) {
    auto it = newcomer_queued_.find(id);
    newcomer = it != newcomer_queued_.end();
  }
  if (!newcomer) {
    events_.push_back(std::move(record));
    return;
  }
  ++newcomer_queued_[id];
  newcomer_events_.push_back(std::move(record));
  newcomers_waiting_.store(true, std::memory_order_release);
}

void accept_service::newcomer_delivered(conn_id id) {
  std::lock_guard<std::mutex> lock(events_mutex_);
  auto it = newcomer_queued_.find(id);
  if (it != newcomer_queued_.end() && --it->second <= 0) newcomer_queued_.erase(it);
}

void accept_service::post_event(int kind, conn_id id) {
  varn::shared_buffer record;
  record.codec = kind;
  record.conn = int(id);
  // An accept goes ahead with the newcomer's data; a close goes after all
  // that the connection posted, in either queue.
  bool newcomer = kind >= tcp_event_accept0 && kind < tcp_event_accept0 + 4;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    queue_locked(std::move(record), newcomer);
  }
  events_ready_.notify_one();
}

void accept_service::dispatch_loop() {
  set_thread_name_n("mt2st_", ports_[0], false);
  delivering_service = this;
  std::deque<varn::shared_buffer> first, batch;
  while (running_) {
    // The lock is taken only when the queues have something for us: while
    // the batch lasts and no newcomer waits, events go out without it.
    bool idle = first.empty() && batch.empty();
    if (idle || batch.empty() || newcomers_waiting_.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(events_mutex_);
      if (idle)
        events_ready_.wait(lock, [&] { return !newcomer_events_.empty() || !events_.empty() || !running_; });
      for (auto& record : newcomer_events_) first.push_back(std::move(record));
      newcomer_events_.clear();
      newcomers_waiting_.store(false, std::memory_order_relaxed);
      if (batch.empty()) batch.swap(events_);
    }
    // Newcomers first, a few for each event of those already in.
    for (int n = 0; n < newcomers_per_turn && !first.empty() && running_; ++n) {
      varn::shared_buffer record = std::move(first.front());
      first.pop_front();
      deliver(record);
      newcomer_delivered(conn_id(record.conn));
    }
    if (!batch.empty() && running_) {
      varn::shared_buffer record = std::move(batch.front());
      batch.pop_front();
      deliver(record);
    }
  }
  unregister_thread(false);
  worker_done(dispatcher_);
}

void accept_service::deliver(varn::shared_buffer& record) {
  conn_id id = conn_id(record.conn);
  switch (record.codec) {
    case 0:
    case 1:
    case 2:
    case 3: {
      shared_buffer_tcp c = find(id);
      delivering_scope origin(id, c ? &c->peer_key() : nullptr);
      handler_->on_accept(id, ports_[record.codec]);
      break;
    }
    case tcp_event_close:
      handler_->on_close(id);
      break;
    case tcp_event_data: {
      // A connection that has ended takes no more requests: what it sent
      // and is still queued here is dropped, not answered (its close event
      // follows).
      shared_buffer_tcp c = find(id);
      if (!c) break;
      size_t size = record.size();
      {
        delivering_scope origin(id, &c->peer_key());
        handler_->on_data(id, record);
      }
      c->input_taken(size);
      break;
    }
    case tcp_event_take_up: {
      shared_buffer_tcp c = find(id);
      if (!c) break;
      c->take_up_delivered();
      delivering_scope origin(id, &c->peer_key());
      handler_->on_data(id, record);
      break;
    }
    default:
      break;
  }
}
