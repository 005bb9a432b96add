// The HTTPS PUT ingest of the upload tests (put_server.py) and the
// certificates it shows, made with openssl at test time.
#pragma once
#include "tests/support/process.h"

#include <string>
#include <vector>

struct test_cert {
  std::string cert, key;  // PEM files
};
// A self-signed certificate for the subject alternative names ("DNS:localhost,IP:127.0.0.1").
test_cert make_test_cert(const std::string& dir, const std::string& name, const std::string& alt_names);

// While it lives, SSL_CERT_FILE of this process (and of the programs it
// starts) is what the test sets, not what the machine's environment had.
class cert_file_env {
 public:
  cert_file_env();
  ~cert_file_env();
  void trust(const std::string& cert_file);  // empty: the system's store alone

 private:
  bool had_ = false;
  std::string saved_;
};

// One line of the ingest's journal.
struct ingest_event {
  std::string event;  // "handshake", "handshake_failed" or "request"
  std::string path, host, sni, content_type;
  int conn = 0;
  long length = -1, received = -1;
};

class put_server {
 public:
  // Starts the ingest on a free loopback port with the given extra options
  // ("--style", "chunked", ...); false when it did not come up.
  bool start(const std::string& dir, const test_cert& cert, const std::vector<std::string>& options = {});
  void stop() { proc_.stop(); }

  std::vector<ingest_event> journal() const;
  // Waits up to timeout_ms for the journal to hold at least n events.
  bool wait_for_events(size_t n, int timeout_ms) const;
  std::vector<ingest_event> requests() const;
  // A stored upload by file name ("index0.ts"); empty when none.
  std::string stored(const std::string& name) const;
  std::string url(const std::string& host, const std::string& page) const;

  int port = 0;
  std::string store;

 private:
  child_process proc_;
  std::string journal_path_;
};
