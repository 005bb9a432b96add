// Reads one whole HTTP/1.1 reply of the upload server (status line, header
// fields and the body by Content-Length, chunked coding or up to the close),
// so that the next request on a kept-alive connection starts clean.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

struct upload_reply {
  int code = 0;            // the three-digit status code
  std::string status;      // the status line after the protocol version: "201 Created"
  std::string head;        // status line and header fields, for the log
  bool keep_alive = true;  // the connection may carry the next request
};

// > 0 bytes read into the buffer, 0 the server closed, < 0 error or time-out.
using upload_read_fn = std::function<int(char* out, size_t cap)>;

class upload_reply_reader {
 public:
  // Bounds on what the server may send: a longer head or body breaks the
  // connection off rather than growing without end.
  static constexpr size_t max_head = 16384;
  static constexpr size_t max_body = 4u << 20;

  // False when the connection broke, the reply was malformed or too large;
  // the connection must then be closed. Interim (1xx) replies are skipped.
  bool read(const upload_read_fn& read, upload_reply& out);
  // Forgets bytes read ahead (a new connection).
  void reset() { pending_.clear(); }

 private:
  bool read_one(const upload_read_fn& read, upload_reply& out);
  bool fill(const upload_read_fn& read);
  bool read_line(const upload_read_fn& read, std::string& line);
  bool skip_bytes(const upload_read_fn& read, size_t n);
  bool skip_chunked(const upload_read_fn& read);
  bool skip_to_close(const upload_read_fn& read);

  std::string pending_;
};
