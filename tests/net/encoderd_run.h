// encoderd in host mode on loopback ports, for tests that attack its
// connections and watch what the process holds meanwhile.
#pragma once
#include "tests/support/process.h"

#include <string>

struct encoderd_run {
  std::string root;
  int http_port = 0;
  int rtsp_port = 0;
  child_process proc;

  // Starts with box.ini lines added to the ports; soft_nofile > 0 starts it
  // with that soft descriptor limit. Waits until the web server is up.
  bool start(const std::string& extra_ini, int soft_nofile = 0);
  // Resident set of the process in kB, 0 when it cannot be read.
  long rss_kb() const;
  // The highest resident set over a few seconds once start-up has settled:
  // the level an attack is measured against.
  long settled_rss_kb() const;
  // Puts a file into the web directory.
  void put_web_file(const std::string& name, const std::string& bytes);
  std::string url(const std::string& path) const;
  ~encoderd_run();
};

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

// GET of url by curl; the status code, 0 when curl failed; body filled.
int curl_get(const std::string& url, std::string& body, int max_time_s = 5);
