// TCP socket wrapper: the servers' listeners and accepted sockets, and the
// outputs' "can the push server be reached" check.
#pragma once

// Owns one descriptor. -1 means none; 0 is a valid descriptor. Used by one
// thread at a time. The TLS session of an accepted connection is held by the
// connection object of the socket framework, not here.
class simple_tcp {
 public:
  simple_tcp();
  ~simple_tcp();
  simple_tcp(const simple_tcp&) = delete;
  simple_tcp& operator=(const simple_tcp&) = delete;

  // Shuts the socket down both ways, closes it and logs "closesocket %d";
  // does nothing more when no socket is held. Clears ipv6 in every case.
  void close();

  // Listening socket with SO_REUSEADDR and a backlog of 4096. listen_v6 logs
  // its failures; listen_v4 fails silently (the caller logs its fallback).
  bool listen_v6(const char* host, int port);
  bool listen_v4(const char* host, int port);

  // Blocking-mode IPv4 connect to the first address of host, waiting at most
  // timeout_s whole seconds. On false errno tells why (ETIMEDOUT, ECONNREFUSED,
  // ...); a failed attempt leaves the socket open until close or destruction.
  bool connect(const char* host, int port, int timeout_s);

  // Takes over an accepted descriptor.
  void adopt(int fd, bool is_ipv6);

  int sock = -1;
  bool ipv6 = false;
};

// SIGPIPE is ignored once per process, so writing to a connection the peer has
// closed returns an error instead of ending the process.
void ignore_sigpipe_once();
