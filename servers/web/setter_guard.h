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
// A browser is known by its User-Agent: every browser's names its engine
// (Gecko, WebKit, KHTML, Trident or MSIE, Presto, ...: Firefox, Chrome,
// Safari, Edge, Opera, Samsung Internet and Internet Explorer all do), and a
// page can neither drop nor change it for a request it makes the browser
// send (a script that sets it, like one that sends another content type,
// needs the box's approval through a CORS preflight, which the box never
// gives). Programs (curl, wget, PowerShell, scripts, management software,
// players, other devices) send an agent that names themselves and no browser
// engine, or none, also when it begins "Mozilla/" as PowerShell's does, and
// keep working without Origin or Referer. The routes keep their methods (GET
// and POST); no token of our own is added. The refusal's body says why in
// words, for whoever typed a setter's address into a browser.
#pragma once
#include <string>
#include <string_view>

// True for the paths of the guarded routes (uploads are guarded by their
// content type, whatever their path; ONVIF changes by their action).
bool changes_state(std::string_view path);

// True when the request head shows, or leaves open, that a page of another
// site made a browser send it.
bool cross_site_request(std::string_view head);

// What the 403 refusal of such a request says, and the whole reply.
constexpr std::string_view cross_site_refusal_text =
    "Refused: this request changes the box, and it may have been sent by a page of another site. "
    "Make the change from the box's own pages, or from a program with the login.\n";
std::string cross_site_refusal(bool head_only);

// A POST whose content type is a SOAP one: application/soap+xml, or text/xml
// or application/xml as SOAP 1.1 clients send it.
bool soap_post(std::string_view head);
