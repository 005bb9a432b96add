// Loopback helpers for the socket framework tests.
#include "tests/net/net_test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel choose an unused one and getsockname reads it
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_client(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_bytes(int fd, size_t n, int limit_ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[65536];
  while (out.size() < n) {
    // Recomputed on each pass, so the limit covers the whole call: after 4000 ms of a 10000 ms
    // limit, the next poll waits at most 6000 ms.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    // Never asks for more than is still missing, so bytes beyond n stay in the socket for the next
    // call.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

bool wait_peer_closed(int fd, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[65536];
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    // Pending data is read and thrown away, because the end of the stream shows only after
    // everything sent before it.
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    // A reset arrives as an error and counts as closed; an interrupted or empty read just goes
    // round again until the limit.
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

void write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process. The caller is not told when the writing stops short.
    ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += size_t(w);
  }
}

void recording_handler::add(recorded_event e) {
  {
    // The lock covers only the append. The hook runs after it is released, so a hook may block or
    // call events() while other threads still wait on and read the record, which already holds
    // this event.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }
  changed_.notify_all();
  if (hook) hook(e);
}

void recording_handler::on_accept(conn_id id, int port) { add({'a', id, port, {}, {}, {}}); }
void recording_handler::on_close(conn_id id) { add({'c', id, 0, {}, {}, {}}); }
void recording_handler::on_data(conn_id id, varn::shared_buffer& chunk) {
  add({'d', id, 0, std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size()),
       chunk.peer_address, chunk.local_address});
}

bool recording_handler::wait(const std::function<bool(const std::vector<recorded_event>&)>& pred,
                             int limit_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // pred runs with mutex_ held, so it must look only at the vector it is given; calling events(),
  // ids() or data_of() from inside it would deadlock.
  return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return pred(events_); });
}

bool recording_handler::wait_count(char kind, size_t n, int limit_ms) {
  return wait(
      [&](const std::vector<recorded_event>& ev) {
        size_t c = 0;
        for (auto& e : ev) c += e.kind == kind;
        // Satisfied by n or more, so a caller that needs an exact count has to check it
        // separately.
        return c >= n;
      },
      limit_ms);
}

std::vector<recorded_event> recording_handler::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers can walk it without the lock while the dispatcher keeps adding.
  return events_;
}

std::vector<conn_id> recording_handler::ids(char kind) {
  std::vector<conn_id> out;
  for (auto& e : events())
    if (e.kind == kind) out.push_back(e.id);
  return out;
}

std::string recording_handler::data_of(conn_id id) {
  std::string out;
  for (auto& e : events())
    if (e.kind == 'd' && e.id == id) out += e.bytes;
  return out;
}

int run_in_private_netns(const std::function<void(std::string&)>& body, std::string& out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return netns_unavailable;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // A user namespace lets an unprivileged process create the network one; where that is refused,
    // the second attempt works only with enough privilege.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWNET) != 0) _exit(netns_unavailable);
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ::ioctl(s, SIOCGIFFLAGS, &ifr);
    // Loopback starts down in a new namespace. The flags were read first so that the others are
    // kept.
    ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(netns_unavailable);
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    dst->sin_family = mask->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xE0000000u);   // 224.0.0.0/4
    mask->sin_addr.s_addr = htonl(0xF0000000u);
    char dev[] = "lo";
    route.rt_dev = dev;
    route.rt_flags = RTF_UP;
    if (::ioctl(s, SIOCADDRT, &route) != 0) _exit(netns_unavailable);
    ::close(s);
    std::string text;
    // Runs in the child's copy of memory: failed assertions or changed variables do not reach the
    // parent, so results have to travel in text.
    body(text);
    ssize_t rc = ::write(pipe_fds[1], text.data(), text.size());
    (void)rc;
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return netns_unavailable;
  }
  // Reading comes before waitpid, since a child with more text than the pipe holds would block in
  // write and never exit. The loop ends once the child's write end closes, the parent's own copy
  // being closed already.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, distinct from both 0 and netns_unavailable.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
