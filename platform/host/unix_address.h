// A Unix socket address for a path, as host mode's sockets under the root
// use them; false when the path is too long for the address.
#pragma once
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace platform {

inline bool unix_address(sockaddr_un& addr, const std::string& path) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace platform
