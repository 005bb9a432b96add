// The SOAP envelope around every ONVIF reply, template filling and faults.
#include "servers/onvif/onvif_ops.h"

#include "core/xml_writer.h"

// Supplies what the ONVIF operations share: the opening envelope tag, placeholder filling, service
// addresses, faults and the dispatch from an action to its handler. Operations write their bodies
// with prefixes such as tt, tds and trt, which resolve only because this tag declares them. They
// mark variable parts as %%name%% and fill them afterwards. A fault is a whole document that
// starts with its own XML declaration, so it has to replace reply text, not follow it.
const std::string_view envelope_head =
    "<SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:chan=\"http://schemas.microsoft.com/ws/2005/02/duplex\""
    " xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\""
    " xmlns:xmime=\"http://tempuri.org/xmime.xsd\""
    " xmlns:xop=\"http://www.w3.org/2004/08/xop/include\""
    " xmlns:wsrfbf=\"http://docs.oasis-open.org/wsrf/bf-2\""
    " xmlns:ns3=\"http://www.onvif.org/ver10/pacs\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
    " xmlns:wsrfr=\"http://docs.oasis-open.org/wsrf/r-2\""
    " xmlns:ns1=\"http://www.onvif.org/ver10/actionengine/wsdl\""
    " xmlns:ns2=\"http://www.onvif.org/ver10/accesscontrol/wsdl\""
    " xmlns:ns4=\"http://www.onvif.org/ver10/doorcontrol/wsdl\""
    " xmlns:ns5=\"http://www.onvif.org/ver10/advancedsecurity/wsdl\""
    " xmlns:tad=\"http://www.onvif.org/ver10/analyticsdevice/wsdl\""
    " xmlns:tan=\"http://www.onvif.org/ver20/analytics/wsdl\""
    " xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
    " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
    " xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
    " xmlns:tls=\"http://www.onvif.org/ver10/display/wsdl\""
    " xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\""
    " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
    " xmlns:trc=\"http://www.onvif.org/ver10/recording/wsdl\""
    " xmlns:trp=\"http://www.onvif.org/ver10/replay/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:trv=\"http://www.onvif.org/ver10/receiver/wsdl\""
    " xmlns:tse=\"http://www.onvif.org/ver10/search/wsdl\""
    ">";

void fill_placeholder(std::string& text, std::string_view name, std::string_view value) {
  std::string key = "%%" + std::string(name) + "%%";
  // The search goes on behind the inserted value, so a value that holds the key itself is not
  // expanded again and the loop ends. In "Stream%%index%%" with value 3 the key is found at 6, the
  // text becomes "Stream3" and the search resumes at 7.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
}

// Numbers go in as decimal digits, which need no XML escaping; text values have to be escaped by
// the caller.
void fill_placeholder(std::string& text, std::string_view name, long long value) { fill_placeholder(text, name, std::to_string(value)); }

std::string url_base(std::string_view scheme, const std::string& address, int port) {
  // Only an IPv6 address holds a colon: the service address never carries a port.
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  // The port is written even when it is the scheme's default, and no slash follows it, so a path
  // put behind the base must bring its own.
  return std::string(scheme) + "://" + xml_escape(host) + ":" + std::to_string(port);
}

std::string soap_fault(std::string_view code, std::string_view subcode, std::string_view reason) {
  std::string text(xml_declaration_line);
  text += envelope_head;
  text += "<SOAP-ENV:Body><SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>";
  text += code;
  text += "</SOAP-ENV:Value>";
  // An empty subcode leaves out the whole element. The ter prefix is declared here because the
  // shared envelope head does not declare it.
  if (!subcode.empty()) {
    text += "<SOAP-ENV:Subcode xmlns:ter=\"http://www.onvif.org/ver10/error\"><SOAP-ENV:Value>";
    text += subcode;
    text += "</SOAP-ENV:Value></SOAP-ENV:Subcode>";
  }
  text += "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">";
  // Only the reason is escaped. The code and subcode go in as they are, so callers must pass plain
  // qualified names.
  text += xml_escape(reason);
  text += "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault></SOAP-ENV:Body>";
  text += envelope_tail;
  return text;
}

void run_onvif_action(onvif_action action, const onvif_request& r, onvif_reply& out) {
  switch (action) {
    // Leaves the reply untouched, so the caller finds no text added.
    case onvif_action::none: return;
    case onvif_action::get_capabilities: return onvif_get_capabilities(r, out);
    case onvif_action::get_device_information: return onvif_get_device_information(r, out);
    case onvif_action::get_network_protocols: return onvif_get_network_protocols(r, out);
    case onvif_action::get_hostname: return onvif_get_hostname(r, out);
    case onvif_action::get_network_interfaces: return onvif_get_network_interfaces(r, out);
    case onvif_action::get_system_date_and_time: return onvif_get_system_date_and_time(r, out);
    case onvif_action::set_system_date_and_time: return onvif_set_system_date_and_time(r, out);
    case onvif_action::get_services: return onvif_get_services(r, out);
    case onvif_action::get_scopes: return onvif_get_scopes(r, out);
    case onvif_action::set_scopes: return onvif_set_scopes(r, out);
    case onvif_action::system_reboot: return onvif_system_reboot(r, out);
    case onvif_action::get_dns: return onvif_get_dns(r, out);
    case onvif_action::set_hostname: return onvif_set_hostname(r, out);
    case onvif_action::get_users: return onvif_get_users(r, out);
    // Whatever has no case above goes to the media operations, whose own default adds nothing. A
    // new device action that is not listed here would therefore end without an answer text and
    // without an error.
    default: return onvif_media_operation(action, r, out);
  }
}
