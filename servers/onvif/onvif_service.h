// ONVIF over the web server: six paths under /onvif/, three action lists.
//
// Reading stays open as the login switches say. A request for an operation
// that changes the device (reboot, host name, scopes, clock, OSD) is settled
// by the web session before dispatch, whatever the login switches say: a
// POST with a SOAP content type, a proven login (a WS-Security UsernameToken
// digest or the web login sent with it), and not sent by a page of another
// site. The services the box announces (device, media, imaging) answer an
// action they do not know with a SOAP fault; events and PTZ answer the XML
// declaration alone. Everything runs on the web server's dispatcher thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "servers/web/http_parse.h"
#include "servers/web/http_session.h"

class http_service;
class tcp_service;

class onvif_service {
 public:
  // Adds the six routes; the first registration of a path wins.
  void register_routes(http_service& http, tcp_service* service);

  enum class list { device_then_media, media, other };
  // announced: GetServices names this service, so an action none of its
  // lists knows gets a fault.
  bool handle(list which, bool announced, const http_params& params, http_reply& reply, uint64_t conn, int listen_port,
              const std::string& local_address);

 private:
  http_service* http_ = nullptr;
  tcp_service* service_ = nullptr;
};

// Whether a request to this path asks, on any action list the path runs, for
// an operation that changes the device; false for every other path.
bool onvif_request_changes_device(std::string_view path, const http_params& params);
// The whole HTTP reply that refuses such a request without a login: status
// 400 and a SOAP fault ter:NotAuthorized.
std::string onvif_not_authorized_reply(bool head_only);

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
