// encoderd in host mode on loopback ports, for tests that attack its
// connections and watch what the process holds meanwhile.
#pragma once
#include "tests/support/process.h"

#include <string>
#include <vector>

struct encoderd_run {
  // The program started: this build's own unless a test names another.
  std::string binary = ENCODERD_BINARY;
  std::string root;
  int http_port = 0;
  int rtsp_port = 0;
  child_process proc;

  // Starts with box.ini lines added to the ports; soft_nofile > 0 starts it
  // with that soft descriptor limit, hard_nofile > 0 with that hard one too.
  // Extra command-line options go after the ports. Waits until the web
  // server is up.
  bool start(const std::string& extra_ini, int soft_nofile = 0, int hard_nofile = 0,
             const std::vector<std::string>& extra_args = {});
  // The running process carries a sanitizer's run-time library (its memory
  // then says nothing about the box's).
  bool sanitized() const;
  // Resident set of the process in kB, 0 when it cannot be read.
  long rss_kb() const;
  // Threads and open descriptors of the process, 0 when they cannot be read.
  long thread_count() const;
  long fd_count() const;
  // The highest resident set over a few seconds once start-up has settled:
  // the level an attack is measured against.
  long settled_rss_kb() const;
  // Puts a file into the web directory.
  void put_web_file(const std::string& name, const std::string& bytes);
  std::string url(const std::string& path) const;
  ~encoderd_run();
};

// The bound on what the process may grow by above idle while every
// connection its caps allow is held by anonymous clients (pipelined requests
// never read, bodies as large as a request may be, trickled requests): the
// threads of the idle connections (some 16 MB for 1024) and the few kB each
// may read ahead, queue as replies or hold as a body. Measured about 50 MB in
// a release build; the attacks as first seen added several hundred MB.
constexpr long attack_rss_growth_bound_kb = 64 * 1024;
// The bound a test holds: the one above, or in an AddressSanitizer build,
// whose own bookkeeping of each thread and allocation comes on top, the one
// the test names.
constexpr long growth_bound_for_build(long sanitizer_bound_kb) {
#if defined(__SANITIZE_ADDRESS__)
  return sanitizer_bound_kb;
#else
  (void)sanitizer_bound_kb;
  return attack_rss_growth_bound_kb;
#endif
}

// The program a memory measurement starts: the optimised build named by
// ENCODERD_RELEASE_BINARY when set (a sanitizer build's own bookkeeping
// would swamp what the box holds), else this build's.
std::string measured_binary();

// ThreadSanitizer multiplies the memory of the process and the cost of each
// of its threads, so its resident set and how many connection threads it can
// carry say nothing about the box; these tests run in the other builds (the
// service's own tests cover its races under ThreadSanitizer).
constexpr bool thread_sanitizer_build =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// A TCP client from source (any 127.x.y.z: the whole block is loopback, so
// tests can play several client addresses) to 127.0.0.1:port, or -1.
int loopback_connect_from(const std::string& source, int port, bool nonblocking = false);
// Sends an RTSP OPTIONS on a connected socket and closes it: the first bytes
// of the reply, empty when none came within 5 s (or fd is -1).
std::string rtsp_options_reply(int fd);

// GET of url by curl; the status code, 0 when curl failed; body filled.
int curl_get(const std::string& url, std::string& body, int max_time_s = 5);
