// A raw loopback client for requests curl will not send.
#pragma once
#include "tests/support/process.h"

#include <string>

// A blocking TCP client from source (any 127.x.y.z, so a test can play
// several client addresses) to 127.0.0.1:port, or -1.
int loopback_connect_from(const std::string& source, int port);
// Writes everything; false when the peer stopped taking bytes.
bool loopback_write(int fd, const std::string& bytes);
// Reads until n bytes came, the peer closed, or limit_ms passed.
std::string loopback_read(int fd, size_t n, int limit_ms = 10000);
// True when the peer closed the connection within limit_ms (data before the
// close is discarded).
bool loopback_peer_closed(int fd, int limit_ms = 10000);
