// WS-Discovery: which datagrams are Probes, and the ProbeMatches answer.
#pragma once
#include <string>
#include <string_view>

constexpr int ws_discovery_port = 3702;
constexpr const char* ws_discovery_group = "239.255.255.250";

struct probe_request {
  bool is_probe = false;
  std::string message_id;  // as sent, blanks around it removed
};

// A Probe: a SOAP envelope whose body holds a Probe element (any prefix),
// no match, announcement or resolve element, whose Action (when given) is
// the Probe action, and that carries a MessageID of 1 to 256 characters.
// Everything else (another device's ProbeMatches or Hello, our own answers)
// is not a Probe.
probe_request read_probe(std::string_view datagram);

// The endpoint identifiers of the wired and the Wi-Fi answer, from the MAC
// text (colons dropped, letters lower-cased).
std::string wired_endpoint_id(const std::string& mac);
std::string wifi_endpoint_id(const std::string& mac);

// The device service addresses, space-separated: "http://address:port/onvif/
// device_service" for the plain web port and, when tls_port is not 0, the
// same with "https" for the TLS port. A port of 0 is left out.
std::string device_service_xaddr(const std::string& address, int port, int tls_port = 0);

// A fresh "urn:uuid:" identifier (random, version 4).
std::string new_message_id();

// The ProbeMatches answer: its own message_id, RelatesTo the probe's id.
std::string probe_matches_message(const std::string& message_id, const std::string& relates_to,
                                  const std::string& endpoint_id, const std::string& xaddr);
