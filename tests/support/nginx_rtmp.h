// nginx with its RTMP module on loopback, the push target of the RTMP tests:
// application "live", its files (configuration, logs, pid) in dir.
#pragma once
#include "tests/support/process.h"

#include <string>

struct nginx_rtmp {
  std::string dir;
  int port = 0;
  child_process proc;
  // Writes the configuration, starts nginx in the foreground and waits up to
  // 10 s for the port to answer.
  bool start();
};
