// The stream login of the RTSP server (httpts_password_enable), with the web
// server's credentials.
#pragma once
#include <string>
#include <string_view>

class rtsp_login {
 public:
  virtual ~rtsp_login() = default;
  // authorization is the request's Authorization value ("" when absent); uri
  // the request target as sent. Runs on the dispatcher thread.
  virtual bool accept(std::string_view method, std::string_view uri, std::string_view authorization) = 0;
  // The WWW-Authenticate lines of a 401 reply, each ended by CR LF.
  virtual std::string challenge() = 0;
};

// Basic, and Digest with realm "quib" and a fresh nonce of limited life, as
// the web login checks them.
rtsp_login& web_rtsp_login();
