// ONVIF over the web server: six paths under /onvif/, three action lists.
//
// The web session settles the login before dispatch, by the access classes
// of onvif_access.h: reading stays open as the login switches say; the user
// list and the operations that change the device need a proven login (a
// WS-Security UsernameToken digest or the web login sent with it) whatever
// the switches say, and a change comes only as a SOAP POST and not from a
// page of another site. The services the box announces (device, media,
// imaging) answer an action they do not know with a SOAP fault; events and
// PTZ answer the XML declaration alone. Everything runs on the web server's dispatcher thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "servers/onvif/onvif_access.h"
#include "servers/web/http_parse.h"
#include "servers/web/http_session.h"

class http_service;
class tcp_service;

class onvif_service {
 public:
  // Adds the six routes; the first registration of a path wins.
  void register_routes(http_service& http, tcp_service* service);

  // announced: GetServices names this service, so an action none of its
  // lists knows gets a fault.
  bool handle(onvif_list which, bool announced, const http_params& params, http_reply& reply, uint64_t conn,
              int listen_port, const std::string& local_address);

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
