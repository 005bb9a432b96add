// The ONVIF operations: each appends its SOAP envelope to the reply text.
#pragma once
#include <string>
#include <string_view>

#include "servers/onvif/soap_request.h"

// What the server that carries the operations lends them: the box's own
// rule for each setting an operation changes, so a value is taken or refused
// as the box's other settings paths take or refuse it.
class onvif_settings {
 public:
  enum class outcome { stored, refused, not_saved };
  // A new host name, saved; refused whole when the rule would have to clean it.
  virtual outcome store_hostname(const std::string& name) = 0;

 protected:
  ~onvif_settings() = default;
};

// What an operation may use of the request.
struct onvif_request {
  std::string_view body;
  // The host the box names for itself: the connection's local address or
  // the host of nat_addr, without a leading "::ffff:" and without brackets;
  // not escaped.
  std::string address;
  int http_port = 0;  // the web port the service addresses name
  // "https" when the request came on a TLS port: the service and snapshot
  // addresses then name that scheme.
  std::string_view web_scheme = "http";
  // Null: no operation that changes a setting is taken.
  onvif_settings* settings = nullptr;
};

// The reply being built: the XML declaration line first, then what the
// operations write. A fault replaces the text and sets the HTTP status.
struct onvif_reply {
  std::string text;
  int status = 200;
};

constexpr std::string_view xml_declaration_line = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// The envelope head with the box's fixed namespace prefixes, and its tail.
extern const std::string_view envelope_head;
constexpr std::string_view envelope_tail = "</SOAP-ENV:Envelope>";
constexpr std::string_view ycbcr_colorspace = "http://www.onvif.org/ver10/colorspace/YCbCr";
constexpr std::string_view scope_prefix = "onvif://www.onvif.org/";

// Replaces every "%%name%%" in text.
void fill_placeholder(std::string& text, std::string_view name, std::string_view value);
void fill_placeholder(std::string& text, std::string_view name, long long value);
// "http://", "https://" or "rtsp://" with the host (an IPv6 address in
// brackets, a host name as it is) and port; escaped for XML text.
std::string url_base(std::string_view scheme, const std::string& address, int port);

// Runs one operation. Setters change the configuration; the caller has
// settled whether the request may change the device.
void run_onvif_action(onvif_action action, const onvif_request& request, onvif_reply& reply);

// A SOAP 1.2 fault envelope (with the declaration line): code is
// "SOAP-ENV:Sender", "SOAP-ENV:VersionMismatch", ...; subcode may be empty.
std::string soap_fault(std::string_view code, std::string_view subcode, std::string_view reason);

// Device operations.
void onvif_get_capabilities(const onvif_request& r, onvif_reply& out);
void onvif_get_device_information(const onvif_request& r, onvif_reply& out);
void onvif_get_network_protocols(const onvif_request& r, onvif_reply& out);
void onvif_get_hostname(const onvif_request& r, onvif_reply& out);
void onvif_get_network_interfaces(const onvif_request& r, onvif_reply& out);
void onvif_get_system_date_and_time(const onvif_request& r, onvif_reply& out);
void onvif_set_system_date_and_time(const onvif_request& r, onvif_reply& out);
void onvif_get_services(const onvif_request& r, onvif_reply& out);
void onvif_get_scopes(const onvif_request& r, onvif_reply& out);
void onvif_set_scopes(const onvif_request& r, onvif_reply& out);
void onvif_system_reboot(const onvif_request& r, onvif_reply& out);
void onvif_get_dns(const onvif_request& r, onvif_reply& out);
void onvif_set_hostname(const onvif_request& r, onvif_reply& out);
void onvif_get_users(const onvif_request& r, onvif_reply& out);

// Media, OSD and imaging operations.
void onvif_media_operation(onvif_action action, const onvif_request& r, onvif_reply& out);
