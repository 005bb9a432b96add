// Requests that change the box's state or read its secrets: the login they
// need and where they may come from.
//
// The setters, restart, factory reset, clock and recording controls, the
// diagnostics and every upload need the web login even while http_no_auth
// leaves the getters and pages open.
//
// A browser sends the login it holds for the box with any request, also one
// that a page of another site makes it send (a form, an image, a script).
// Such a request is refused (403) when the browser tells where it comes from:
//   - "Sec-Fetch-Site" other than "same-origin" or "none";
//   - otherwise an "Origin" whose host and port are not the request's "Host"
//     (also the opaque origin "null");
//   - otherwise a "Referer" whose host and port are not the request's "Host".
// A request with none of these headers comes from a program (curl, a script,
// another device), not from a page, and is taken. The routes keep their
// methods (GET and POST); no token of our own is added.
#pragma once
#include <string_view>

// True for the paths of the guarded routes (uploads are guarded by their
// content type, whatever their path).
bool changes_state(std::string_view path);

// True when the request head shows that a page of another site sent it.
bool cross_site_request(std::string_view head);
