// TCP socket wrapper.
#include "core/net/simple_tcp.h"

#include "core/log.h"
#include "core/net/socket_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// First IPv4 address of host. getaddrinfo, unlike gethostbyname, is safe when
// several threads resolve at once.
bool resolve_v4(const char* host, in_addr& out) {
  if (!host) return false;
  addrinfo hints{};
  // With IPv4 alone asked for, each result holds a sockaddr_in, which the cast below relies on.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

// Changes only O_NONBLOCK and keeps the other status flags; if they cannot be read, the descriptor
// is left as it is.
void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Must run before bind: it lets a restarted server take its port again while old connections
// linger in TIME_WAIT.
void set_reuse(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace

// Writing to a connection the peer has closed raises SIGPIPE, which by default ends the process;
// ignored, the write fails with EPIPE instead. The setting holds for the whole process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

simple_tcp::simple_tcp() { ignore_sigpipe_once(); }

simple_tcp::~simple_tcp() { close(); }

// May be called repeatedly: sock is -1 once closed, and later calls only reset ipv6.
void simple_tcp::close() {
  if (sock != -1) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    log_info("closesocket %d", sock);
    sock = -1;
  }
  ipv6 = false;
}

// Takes ownership of fd, which close() will later release. The socket held before is closed first,
// so fd must not be that same descriptor.
void simple_tcp::adopt(int fd, bool is_ipv6) {
  close();
  sock = fd;
  ipv6 = is_ipv6;
}

bool simple_tcp::listen_v6(const char* host, int port) {
  sockaddr_in6 addr{};
  if (!net_detail::resolve_ipv6(host, port, addr, "listen_v6", __LINE__)) return false;

  // The old socket is given up only after the host has resolved; a failure from here on leaves
  // sock at -1.
  close();
  // Close-on-exec: a program started later must not inherit the listener and
  // keep the port bound after this process ends.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    log_error("%s(%d): create AF_INET6 socket failed!", "listen_v6", __LINE__);
    return false;
  }
  set_reuse(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved at once, since closing the descriptor may overwrite errno before it is logged.
    int err = errno;
    ::close(fd);
    log_error("%s(%d): socket bind(%d) failed!%d", "listen_v6", __LINE__, port, err);
    return false;
  }
  if (::listen(fd, 4096) != 0) {
    int err = errno;
    ::close(fd);
    log_error("%s(%d): socket listen(%d) failed!%d", "listen_v6", __LINE__, port, err);
    return false;
  }
  // The member is set only when the socket is listening, so a half-prepared descriptor is never
  // kept.
  sock = fd;
  ipv6 = true;
  return true;
}

// Follows the same order as listen_v6, but reports failure only through its result, without a log
// line.
bool simple_tcp::listen_v4(const char* host, int port) {
  sockaddr_in addr{};
  if (!resolve_v4(host, addr.sin_addr)) return false;
  addr.sin_family = AF_INET;
  addr.sin_port = net_detail::port_bits(port);

  close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;
  set_reuse(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return false;
  }
  sock = fd;
  ipv6 = false;
  return true;
}

// Connects over IPv4 and waits at most about timeout_s seconds for the handshake; resolving the
// host comes before that and is not covered by the limit.
bool simple_tcp::connect(const char* host, int port, int timeout_s) {
  sockaddr_in addr{};
  if (!resolve_v4(host, addr.sin_addr)) return false;
  addr.sin_family = AF_INET;
  addr.sin_port = net_detail::port_bits(port);

  close();
  sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock == -1) return false;

  // A blocking connect would wait as long as the system likes; non-blocking, it returns
  // EINPROGRESS and poll sets the limit.
  set_blocking(sock, false);
  bool ok = false;
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // poll, not select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    for (;;) {
      pollfd p{sock, POLLOUT, 0};
      // 3 seconds become 3000 ms. A negative timeout becomes 0, a single immediate check, because
      // poll would take it as waiting forever.
      int n = ::poll(&p, 1, timeout_s < 0 ? 0 : timeout_s * 1000);
      if (n < 0 && errno == EINTR) continue;
      // poll sets no errno when time runs out, so the reason is filled in for the caller.
      if (n == 0) errno = ETIMEDOUT;
      if (n > 0) {
        // A ready socket only means the attempt has ended; SO_ERROR tells whether it succeeded or,
        // for example, was refused.
        int pending_error = 0;
        socklen_t len = sizeof pending_error;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending_error, &len) == 0) {
          if (pending_error == 0)
            ok = true;
          else
            errno = pending_error;
        }
      }
      break;
    }
  }
  // Restoring blocking mode makes system calls that may change errno, so the connect's own reason
  // is kept across them.
  int saved = errno;
  set_blocking(sock, true);
  errno = saved;
  if (ok) ipv6 = false;
  return ok;
}
