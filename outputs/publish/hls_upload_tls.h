// The TLS client connection of the HTTPS HLS upload: IPv4, one blocking
// socket with 10 s send and receive time-outs, SNI and a verified server.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>

struct ssl_st;

// The server must show a certificate that chains to the system's trust store
// (or to the file or directory named by the SSL_CERT_FILE / SSL_CERT_DIR
// environment variables, which the TLS library honours) and that names the
// host it was asked for (a name, or an IPv4 address). Used by one thread at a
// time; closing is safe at any point.
class hls_upload_tls {
 public:
  hls_upload_tls() = default;
  ~hls_upload_tls();
  hls_upload_tls(const hls_upload_tls&) = delete;
  hls_upload_tls& operator=(const hls_upload_tls&) = delete;

  enum connect_result {
    connected = 0,
    no_socket = -1,
    no_address = -2,      // the name does not resolve
    no_connection = -3,   // TCP connect failed or timed out
    no_handshake = -4,    // TLS failed, or the certificate was refused
  };
  // failure() says what failed. Nothing is written to a server whose
  // certificate is refused.
  connect_result connect(const std::string& host, int port);

  // The whole buffer; false at the first failure (see failure()).
  bool write_all(const void* data, size_t len);
  // > 0 bytes read, 0 the server closed the connection, < 0 error or time-out.
  int read_some(void* out, size_t cap);

  bool is_open() const { return ssl_ != nullptr; }
  // What the last failed connect, write or read ran into; the caller logs it.
  const std::string& failure() const { return failure_; }
  void close();
  // Any thread: makes a read or write in progress on the user's thread fail
  // at once. The connection is still closed by its user.
  void interrupt();

 private:
  std::atomic<int> sock_{-1};
  ssl_st* ssl_ = nullptr;
  bool failed_ = false;  // a fatal error: no closing alert
  std::string failure_;
};

// The text of the TLS library's last error on this thread (empty when none),
// and the queue cleared.
std::string tls_error_text();
