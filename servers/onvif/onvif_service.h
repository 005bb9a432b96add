// ONVIF over the web server: six paths under /onvif/, three action lists.
//
// Reading stays open as the login switches say; an operation that changes
// the device (reboot, host name, scopes, clock, OSD) needs a login even when
// onvif_password_enable is 0: a WS-Security UsernameToken digest, the "user"
// and "pass" parameters, or the web login that the server demanded before
// dispatch. Everything runs on the web server's dispatcher thread.
#pragma once
#include <cstdint>
#include <string>

#include "servers/web/http_parse.h"
#include "servers/web/http_session.h"

class http_service;
class tcp_service;

class onvif_service {
 public:
  // Adds the six routes; the first registration of a path wins.
  void register_routes(http_service& http, tcp_service* service);

  enum class list { device_then_media, media, other };
  bool handle(list which, const http_params& params, http_reply& reply, uint64_t conn, int listen_port,
              const std::string& local_address);

 private:
  http_service* http_ = nullptr;
  tcp_service* service_ = nullptr;
};

// What the replies name for the box: the local address, or nat_addr when it
// is longer than one character. nat_addr may be an address, a host name, or
// either with a public web port ("cam.example.org:8080", "[2001:db8::1]:8080",
// "192.0.2.1:8080"); an IPv6 address without brackets is an address alone.
// The host loses a leading "::ffff:"; web_port is 0 when nat_addr names none.
struct service_address {
  std::string host;
  int web_port = 0;
};
service_address onvif_service_address(const std::string& local_address);

// Whether the web port a request came on is one of the TLS listeners.
bool web_port_is_tls(int listen_port);
