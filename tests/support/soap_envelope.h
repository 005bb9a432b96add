// SOAP envelopes as an ONVIF client posts them, for tests that speak to the
// box's ONVIF services over raw sockets or curl.
#pragma once
#include <string>

// A SOAP 1.2 envelope around body (the device, media and schema namespaces
// declared), with a WS-Security UsernameToken header when user is not empty
// (PasswordDigest, Created now, or created_shift_s seconds from now).
std::string soap_envelope(const std::string& body, const std::string& user = "", const std::string& password = "",
                          long created_shift_s = 0);
