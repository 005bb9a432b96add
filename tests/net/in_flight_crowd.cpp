/*
 * One background thread keeps a fixed set of connections loaded with requests. Each pass of run()
 * reopens what is missing, polls everything, then reads replies and sends what is queued; a
 * connection that fails either step is replaced at once. Only that thread touches the connection
 * records, while other threads see its progress through the atomic counters.
 */
#include "tests/net/in_flight_crowd.h"

#include "tests/net/encoderd_run.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

in_flight_crowd::in_flight_crowd(int port, std::string from, int count, int depth, std::string request,
                                 std::string reply_start)
    : port_(port),
      from_(std::move(from)),
      depth_(depth),
      request_(std::move(request)),
      reply_start_(std::move(reply_start)),
      held_(size_t(count)) {
  thread_ = std::thread([this] { run(); });
}

in_flight_crowd::~in_flight_crowd() {
  // The loop sees the flag within about one 20 ms poll, and the join must come before the closes
  // because the thread still uses these descriptors.
  stop_ = true;
  thread_.join();
  for (held& h : held_)
    if (h.fd != -1) ::close(h.fd);
}

void in_flight_crowd::open(held& h) {
  if (h.fd != -1) ::close(h.fd);
  // Must run before the reset below clears the flag, or answered_ would keep counting a connection
  // that is gone.
  if (h.answered) --answered_;
  h = held{};
  h.fd = loopback_connect_from(from_, port_, true);
  if (h.fd == -1) return;
  ++connects_;
  for (int i = 0; i < depth_; ++i) h.unsent += request_;
}

bool in_flight_crowd::read_all(held& h) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    h.tail.append(buf, size_t(n));
    long got = 0;
    size_t at = 0;
    for (size_t found; (found = h.tail.find(reply_start_, at)) != std::string::npos; at = found + reply_start_.size())
      ++got;
    // Whatever could still begin a reply_start is kept for the next read.
    size_t keep = reply_start_.size() - 1;
    // With a 12-byte reply_start, 11 bytes are kept; if a match ended at 95 of 100 bytes, the cut
    // is 95, not 89, so nothing is counted twice.
    size_t cut = std::max(at, h.tail.size() > keep ? h.tail.size() - keep : 0);
    h.tail.erase(0, cut);
    if (got == 0) continue;
    replies_ += got;
    if (!h.answered) {
      h.answered = true;
      ++answered_;
    }
    for (long i = 0; i < got; ++i) h.unsent += request_;
  }
}

bool in_flight_crowd::send_unsent(held& h) {
  while (!h.unsent.empty()) {
    ssize_t n = ::send(h.fd, h.unsent.data(), h.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    h.unsent.erase(0, size_t(n));
  }
  return true;
}

void in_flight_crowd::run() {
  std::vector<pollfd> fds(held_.size());
  while (!stop_) {
    for (size_t i = 0; i < held_.size(); ++i) {
      held& h = held_[i];
      if (h.fd == -1) open(h);
      // POLLOUT is asked for only with bytes queued; an idle writable socket would otherwise end
      // every poll immediately.
      fds[i] = {h.fd, short(POLLIN | (h.unsent.empty() ? 0 : POLLOUT)), 0};
    }
    if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < held_.size(); ++i) {
      held& h = held_[i];
      if (h.fd == -1) continue;
      bool alive = !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || read_all(h);
      if (alive) alive = send_unsent(h);
      if (!alive) open(h);
    }
  }
}
