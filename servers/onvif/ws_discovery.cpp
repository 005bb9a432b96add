// Probe recognition and the ProbeMatches text.
#include "servers/onvif/ws_discovery.h"

#include "core/xml_writer.h"
#include "servers/onvif/onvif_ops.h"
#include "servers/onvif/soap_request.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

std::string trimmed(const std::string& text) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

// The size test comes first because substr would otherwise get a wrapped-around start position.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// "AA:BB:CC:00:11:22" becomes "aabbcc001122", the twelve digits that the last group of a UUID
// needs.
std::string mac_text(const std::string& mac) {
  std::string out;
  for (char c : mac)
    if (c != ':') out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

// Every early return hands back the default result, with is_probe false and no id; both fields are
// set together only after the last check.
probe_request read_probe(std::string_view datagram) {
  probe_request r;
  // Only the declaration result is used here. The SOAP version and the closing tag do not decide
  // whether a datagram is a Probe.
  if (soap_envelope_problem(datagram) == soap_problem::doctype) return r;
  // Local names are compared whole, so a ProbeMatches element does not pass for Probe.
  if (!has_element(datagram, "Envelope") || !has_element(datagram, "Body") || !has_element(datagram, "Probe"))
    return r;
  for (std::string_view other : {"ProbeMatches", "ProbeMatch", "Hello", "Bye", "Resolve", "ResolveMatches"})
    if (has_element(datagram, other)) return r;
  element_text action = element_by_local_name(datagram, "Action");
  // Only the end of the URI is compared, so the discovery namespace before "/Probe" may vary;
  // "/ProbeMatches" fails. A datagram with no Action element is let through.
  if (action.found && !ends_with(trimmed(action.value), "/Probe")) return r;
  element_text id = element_by_local_name(datagram, "MessageID");
  if (!id.found) return r;
  std::string value = trimmed(id.value);
  // The id is copied into the answer's RelatesTo, so this limit also bounds how much of the answer
  // a sender determines.
  if (value.empty() || value.size() > 256) return r;
  // The ends are already trimmed, so this rejects control characters inside the id, such as a line
  // break or tab. The cast keeps UTF-8 bytes from 0x80 up from looking negative where char is
  // signed.
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20) return r;
  r.is_probe = true;
  r.message_id = value;
  return r;
}

// The wired and Wi-Fi identifiers differ in their fourth group (b8ea and b89a), so the two stay
// distinct even for the same MAC. They depend on nothing but the MAC and so are the same after a
// restart.
std::string wired_endpoint_id(const std::string& mac) { return "urn:uuid:99e68065-39b6-cd88-b8ea-" + mac_text(mac); }

std::string wifi_endpoint_id(const std::string& mac) { return "urn:uuid:99e68065-39b6-cd88-b89a-" + mac_text(mac); }

std::string device_service_xaddr(const std::string& address, int port, int tls_port) {
  std::string out;
  if (port > 0) out = url_base("http", address, port) + "/onvif/device_service";
  // The separating blank is added only when the plain address is there, so a TLS-only result does
  // not start with one. With both ports 0 the result is empty.
  if (tls_port > 0) out += (out.empty() ? "" : " ") + url_base("https", address, tls_port) + "/onvif/device_service";
  return out;
}

std::string new_message_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (unsigned char& c : b) c = static_cast<unsigned char>(std::rand());
  }
  // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant:
  // 0xff becomes 0x4f and 0xbf. The other 122 bits stay as drawn.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // The text takes 45 characters, 9 for "urn:uuid:" and 36 for the UUID, plus the terminating
  // zero.
  char text[64];
  std::snprintf(text, sizeof text,
                "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string probe_matches_message(const std::string& message_id, const std::string& relates_to,
                                  const std::string& endpoint_id, const std::string& xaddr) {
  std::string m =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<SOAP-ENV:Envelope xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
      " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
      " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
      " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<SOAP-ENV:Header><wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
      "<wsa:MessageID>";
  m += xml_escape(message_id);
  m += "</wsa:MessageID><wsa:RelatesTo>";
  // This id came in with the Probe, so it has to be escaped to keep its characters from being read
  // as markup in the answer.
  m += xml_escape(relates_to);
  m += "</wsa:RelatesTo><wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
       "</SOAP-ENV:Header><SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch><wsa:EndpointReference><wsa:Address>";
  m += xml_escape(endpoint_id);
  m += "</wsa:Address></wsa:EndpointReference><wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types><wsdd:Scopes>";
  bool first = true;
  for (const char* scope :
       {"type/video_encoder", "type/audio_encoder", "location/city/tq", "hardware/Vantrel", "name/Vantrel"}) {
    // Scopes is a blank-separated list, so the blank goes between entries and not before the
    // first; a scope added here must not contain a blank itself.
    if (!first) m += " ";
    first = false;
    m += scope_prefix;
    m += scope;
  }
  m += "</wsdd:Scopes><wsdd:XAddrs>";
  // Inserted without escaping, so the caller must pass text that is valid XML content, such as the
  // result of device_service_xaddr for a plain address.
  m += xaddr;
  m += "</wsdd:XAddrs><wsdd:MetadataVersion>10</wsdd:MetadataVersion></wsdd:ProbeMatch></wsdd:ProbeMatches>"
       "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return m;
}
