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

// The address the replies name: the local address, or nat_addr when it is
// longer than one character; a leading "::ffff:" removed.
std::string onvif_service_address(const std::string& local_address);
