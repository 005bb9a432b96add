// The stream login of the RTSP server (httpts_password_enable), with the web
// server's credentials.
#pragma once
#include <string>
#include <string_view>

class rtsp_login {
 public:
  enum class verdict {
    accepted,
    refused,
    stale,  // a right Digest answer refused only for its nonce or its count: asked again,
            // no wrong login
  };
  virtual ~rtsp_login() = default;
  // authorization is the request's Authorization value ("" when absent); uri
  // the request target as sent. Runs on the dispatcher thread, while it
  // delivers the connection's event (servers/net/event_origin.h): a Digest
  // answer is good once (servers/net/digest_check.h). A login given and
  // refused is counted for the summary of wrong logins.
  virtual verdict check(std::string_view method, std::string_view uri, std::string_view authorization) = 0;
  // The WWW-Authenticate lines of a 401 reply, each ended by CR LF; stale
  // marks the Digest challenge so (the client retries with the new nonce
  // without asking its user again).
  virtual std::string challenge(bool stale) = 0;
};

// Basic, and Digest with realm "quib" and a fresh nonce of limited life,
// checked as the web server checks them.
rtsp_login& web_rtsp_login();
