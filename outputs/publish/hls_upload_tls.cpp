// TLS client of the HTTPS HLS upload over OpenSSL.
#include "outputs/publish/hls_upload_tls.h"

#include "core/log.h"
#include "core/net/simple_tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Opens a verified TLS session over a blocking IPv4 socket and moves bytes through it. connect()
// closes any earlier session, resolves, connects and shakes hands, and sets ssl_ only when the
// peer was accepted, so a non-null ssl_ is what write_all() and read_some() go by. Failures leave
// their text in failure_; those of a read or write also set failed_, which changes how close()
// ends the session. sock_ is atomic because interrupt() reads it from other threads.
constexpr int io_timeout_s = 10;

bool resolve_v4(const std::string& host, in_addr& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  // The cast holds because the hints ask for AF_INET only. The first address is used and the
  // others are not tried.
  out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

// Must run before the TCP connect, which relies on the send time-out to give up.
void set_socket_options(int fd) {
  timeval tv{io_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // An idle connection is probed after 60 s and then every 15 s; three unanswered probes end it,
  // about 60 + 3 * 15 = 105 s after the last traffic.
  int on = 1, idle = 60, interval = 15, count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A fresh context per connection, so a changed trust store is seen at the
// next connect. TLS 1.2 or newer; the peer must prove who it is.
SSL_CTX* make_client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system store, or SSL_CERT_FILE / SSL_CERT_DIR when they are set.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) log_error("https upload: no trusted certificates: %s", tls_error_text().c_str());
  // A server that closes the connection without a TLS closing alert is then reported as an orderly
  // end, which read_some() returns as 0 instead of an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

// SNI and the name check for a host name; the address check for an IPv4
// literal (which is never sent as SNI).
bool expect_peer(SSL* ssl, const std::string& host) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  // Both calls are needed: SNI only tells the server which certificate to present, while
  // SSL_set1_host makes the handshake check the name in it.
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string ssl_failure_text(SSL* ssl, int result) {
  std::string text;
  // SSL_get_error also looks at this thread's error queue, so it has to run before anything clears
  // that queue.
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_SSL: text = "SSL_ERROR_SSL: " + tls_error_text(); break;
    // On this blocking socket an expired time-out shows up as WANT_READ or WANT_WRITE, because the
    // library takes EAGAIN for a retryable condition.
    case SSL_ERROR_WANT_READ: text = "SSL_ERROR_WANT_READ"; break;
    case SSL_ERROR_WANT_WRITE: text = "SSL_ERROR_WANT_WRITE"; break;
    case SSL_ERROR_SYSCALL:
      if (result != 0 && errno != 0)
        text = std::string("SSL_ERROR_SYSCALL: ") + std::strerror(errno);
      else
        text = "SSL_ERROR_SYSCALL close";
      break;
    case SSL_ERROR_ZERO_RETURN: text = "SSL_ERROR_ZERO_RETURN"; break;
    default: text = "Unknown Error: " + std::to_string(SSL_get_error(ssl, result)); break;
  }
  // An entry left in the queue could make SSL_get_error misjudge a later call on this thread.
  ERR_clear_error();
  return text;
}
}  // namespace

std::string tls_error_text() {
  // Takes the oldest queued entry and drops the rest.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return {};
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

hls_upload_tls::~hls_upload_tls() { close(); }

hls_upload_tls::connect_result hls_upload_tls::connect(const std::string& host, int port) {
  close();
  failure_.clear();
  ignore_sigpipe_once();
  in_addr address{};
  if (!resolve_v4(host, address)) {
    failure_ = "gethostbyname(" + host + ") error!";
    return no_address;
  }
  sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    failure_ = "create socket error!";
    return no_socket;
  }
  set_socket_options(sock_);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr = address;
  // A blocking connect gives up after the send time-out.
  if (::connect(sock_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    failure_ = "connect server error! " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close();
    return no_connection;
  }
  if (RAND_status() != 1) RAND_poll();
  SSL_CTX* ctx = make_client_context();
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  SSL_CTX_free(ctx);  // the connection holds its own reference
  // The expected name has to be in place before SSL_connect, since it is checked during the
  // handshake. A failed step makes r -1, so set-up and handshake errors share the clean-up below.
  bool ready = ssl && SSL_set_fd(ssl, sock_) == 1 && expect_peer(ssl, host);
  int r = ready ? SSL_connect(ssl) : -1;
  if (r != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
    // Read before SSL_free, as the result lives in the session object.
    long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK)
      failure_ = "ssl_init error! " + host + ": certificate refused: " + X509_verify_cert_error_string(verify);
    else
      failure_ = "ssl_init error! " + host + ": " + tls_error_text();
    ERR_clear_error();
    // ssl_ is still null at this point, so close() would not free this session; it only deals with
    // the socket, which SSL_free leaves open.
    SSL_free(ssl);
    close();
    return no_handshake;
  }
  ssl_ = ssl;
  failed_ = false;
  return connected;
}

bool hls_upload_tls::write_all(const void* data, size_t len) {
  if (!ssl_) return false;
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // SSL_write takes an int length, so larger buffers go out in pieces of at most 1 GiB: 2.5 GiB
    // takes three calls.
    int chunk = len > (1u << 30) ? (1 << 30) : int(len);
    // Cleared so that ssl_failure_text() cannot report an errno left over from an earlier call.
    errno = 0;
    int n = SSL_write(ssl_, p, chunk);
    if (n <= 0) {
      failure_ = ssl_failure_text(ssl_, n);
      failed_ = true;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

int hls_upload_tls::read_some(void* out, size_t cap) {
  if (!ssl_) return -1;
  int want = cap > (1u << 30) ? (1 << 30) : int(cap);
  errno = 0;
  int n = SSL_read(ssl_, out, want);
  if (n > 0) return n;
  int e = SSL_get_error(ssl_, n);
  // A system-call error with errno still 0 means the peer closed without an alert, which is an end
  // and not a failure. It relies on errno being cleared before SSL_read.
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
    ERR_clear_error();
    return 0;
  }
  failure_ = ssl_failure_text(ssl_, n);
  // Set after a time-out too, so close() then skips the closing alert.
  failed_ = true;
  return -1;
}

void hls_upload_tls::close() {
  if (ssl_) {
    // Called once, it sends the closing alert without waiting for the server's. It must precede
    // the closing of the descriptor it writes to.
    if (!failed_) SSL_shutdown(ssl_);  // not after a fatal error
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  failed_ = false;
  // Taking the descriptor out in one step makes a repeated close() do nothing.
  int fd = sock_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void hls_upload_tls::interrupt() {
  // The descriptor stays open until close, so it cannot be reused meanwhile.
  int fd = sock_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}
