// Address helpers shared by the socket wrappers.
#include "core/net/socket_address.h"

#include "core/log.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

namespace net_detail {

uint16_t port_bits(int port) { return htons(static_cast<uint16_t>(port & 0xffff)); }

bool resolve_ipv6(const char* host, int port, sockaddr_in6& out, const char* caller, int line) {
  addrinfo* res = nullptr;
  // A null host skips the lookup and leaves res null, so it ends in the "not found" branch below,
  // whose log line names the caller.
  int rc = host ? ::getaddrinfo(host, nullptr, nullptr, &res) : EAI_NONAME;
  if (host && rc != 0) {
    log_error("getaddrinfo call failed!%d", rc);
    return false;
  }
  bool found = false;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET6) {
      // Copied out because freeaddrinfo releases the list that ai_addr points into.
      std::memcpy(&out, p->ai_addr, sizeof out);
      found = true;
      break;
    }
  }
  if (res) ::freeaddrinfo(res);
  if (!found) {
    log_error("%s(%d): not found AF_INET6 addr", caller, line);
    return false;
  }
  // The lookup was given no service name, so the port has to be filled in here.
  out.sin6_port = port_bits(port);
  return true;
}

}  // namespace net_detail
