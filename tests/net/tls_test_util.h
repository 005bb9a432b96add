// TLS peers for the tests: a self-signed certificate, an in-process client and
// `openssl s_client` run as a child with pipes.
#pragma once
#include <string>
#include <vector>

struct ssl_st;

// Writes a fresh self-signed certificate and key (PEM) to the two paths; the
// key is encrypted when pass is not empty.
bool write_self_signed(const std::string& cert_path, const std::string& key_path,
                       const std::string& pass = "");

// A blocking TLS client on 127.0.0.1:port; null when the handshake failed.
struct tls_client {
  int fd = -1;
  ssl_st* ssl = nullptr;
  ~tls_client();
  bool connect(int port);
  bool write(const std::string& bytes);
  std::string read(size_t n, int limit_ms = 10000);
};

// A child process with its standard input and output (stderr joined) on pipes.
struct peer_process {
  int pid = -1;
  int in = -1;   // write end of the child's stdin
  int out = -1;  // read end of the child's stdout+stderr
  ~peer_process();
  bool spawn(const std::vector<std::string>& argv);
  // Reads until the text contains needle, EOF or the limit; returns all read.
  std::string read_until(const std::string& needle, int limit_ms = 15000);
  void close_input();
  int wait_exit();
  std::string seen;
};
