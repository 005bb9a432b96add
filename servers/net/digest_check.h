// The one Digest check of the box's login, for the web, HTTPS, ONVIF and
// RTSP servers alike: realm "quib", qop "auth" (an answer in the RFC 2069
// form, without qop, is taken too), the nonces and the table of those used of
// digest_nonces.h.
#pragma once
#include <string>
#include <string_view>

#include "servers/net/digest_nonces.h"

// The fields of an Authorization value as the check reads them: each runs
// to the next comma, with blanks and double quotes taken out.
struct digest_fields {
  std::string username;
  std::string uri;
  std::string nc;
  std::string cnonce;
  std::string qop;
  std::string response;
  std::string nonce;
};
std::string digest_field(std::string_view value, std::string_view name);
digest_fields digest_auth_fields(std::string_view value);

enum class digest_result {
  accepted,
  refused,    // a wrong response, or a user name other than the configured one
  unweighed,  // no answer to this request's challenge: no response or count, a uri other
              // than the request's, a quality of protection the challenge did not offer
              // (auth-int), a nonce the box never issued. Refused before the password is
              // weighed, so it tells nothing of it and is no wrong login; its client is
              // asked again, not marked stale
  stale,    // the response is right, but its nonce is past its life, forgotten or an earlier
            // start's, or its use is: a count seen before or below the window, an answer
            // without a count on another connection. Its client is asked again with a new
            // nonce marked stale (it knows the password); it is no wrong login.
};

// method is the request's own method, hashed into the answer; request_uri
// the request target as sent, which the answer's uri must equal. The
// username must be the configured one. Runs on a dispatcher thread, while it
// delivers the connection's event (event_origin.h): an answer is recorded
// as used on that connection. Whatever http_no_auth says.
digest_result digest_check(std::string_view method, std::string_view request_uri, const digest_fields& fields);

// The value of a WWW-Authenticate header, with a new nonce; stale adds
// "stale=true".
std::string digest_challenge_value(bool stale);

std::string md5_hex_text(std::string_view text);
