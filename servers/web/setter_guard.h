// Requests that change the box's state or read its secrets: the login they
// need, how they must arrive and where they may come from.
//
// The setters, restart, factory reset, clock and recording controls, the
// diagnostics and every upload need the web login even while http_no_auth
// leaves the getters and pages open; so do the ONVIF operations that change
// the device, which are taken only from a POST with a SOAP content type.
//
// A browser sends the login it holds for the box with any request, also one
// that a page of another site makes it send (a form, an image, a link, a
// script). Such a request is refused (403):
//   - "Sec-Fetch-Site" other than "same-origin" or "none";
//   - otherwise an "Origin" whose host and port are not the request's "Host"
//     (also the opaque origin "null");
//   - otherwise a "Referer" whose host and port are not the request's "Host";
//   - otherwise, when none of the three is there, a request from a browser
//     that a page of another site could have made it send without asking
//     the box first: GET, HEAD, or a POST with no content type or a form or
//     plain-text one. Over plain HTTP, and with referrerpolicy
//     "no-referrer", a browser names no origin at all; the box's own pages
//     always do (same-origin requests carry their Referer, POSTs their
//     Origin).
// A browser is known by its User-Agent: every browser's starts with
// "Mozilla/", and a page can neither drop nor change it for a request it
// makes the browser send (a script that sets it, like one that sends another
// content type, needs the box's approval through a CORS preflight, which the
// box never gives). Programs (curl, scripts, management software, other
// devices) send another User-Agent or none, and keep working without Origin
// or Referer. The routes keep their methods (GET and POST); no token of our
// own is added.
#pragma once
#include <string_view>

// True for the paths of the guarded routes (uploads are guarded by their
// content type, whatever their path; ONVIF changes by their action).
bool changes_state(std::string_view path);

// True when the request head shows, or leaves open, that a page of another
// site made a browser send it.
bool cross_site_request(std::string_view head);

// A POST whose content type is a SOAP one: application/soap+xml, or text/xml
// or application/xml as SOAP 1.1 clients send it.
bool soap_post(std::string_view head);
