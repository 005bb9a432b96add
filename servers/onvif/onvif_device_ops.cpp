// ONVIF device service: identity, capabilities, network, names, clock, reboot.
#include "core/config/config.h"
#include "core/log.h"
#include "core/reboot.h"
#include "core/xml_writer.h"
#include "platform/command_runner.h"
#include "servers/onvif/onvif_ops.h"

#include <cstdio>
#include <ctime>

namespace {

// Answers the ONVIF device operations: a handler builds a SOAP body and appends it to the reply
// between the shared envelope head and tail. Read handlers mix fixed XML with the box's settings
// and with the address, scheme and port that came with the request. The two operations that set a
// name, SetScopes and SetHostname, go through one store routine, whose failures replace the reply
// with a fault instead of adding to it. Settings text is XML-escaped before it enters the markup.
void write_envelope(onvif_reply& out, std::string_view body) {
  out.text += envelope_head;
  out.text += body;
  out.text += envelope_tail;
}

// Stores a new host name through the box's host-name rule and saves; an
// empty or equal name changes nothing.
void store_hostname(const onvif_request& r, const std::string& name, onvif_reply& out,
                    std::string_view empty_response) {
  if (!name.empty() && name != config_text(box_cfg().hostname)) {
    // A request that came without a settings object counts as refused, so it ends in the same
    // fault as a name the rule rejects.
    onvif_settings::outcome stored = r.settings ? r.settings->store_hostname(name) : onvif_settings::outcome::refused;
    if (stored == onvif_settings::outcome::refused) {
      log_info("onvif host name refused");
      // Assigned, not appended: a fault is a whole document with its own XML declaration and
      // envelope, so nothing may stand before it. The return keeps the success envelope from
      // following it.
      out.text = soap_fault("SOAP-ENV:Sender", "ter:InvalidArgVal", "The host name is not valid");
      out.status = 400;
      return;
    }
    if (stored == onvif_settings::outcome::not_saved) {
      // The name itself was acceptable here, so the fault names the receiver and not the sender as
      // the cause.
      out.text = soap_fault("SOAP-ENV:Receiver", "ter:Action", "The setting could not be saved");
      out.status = 400;
      return;
    }
  }
  // Reached after a successful store and also when there was nothing to change, so a client that
  // sends the current name gets the normal response. The caller supplies the response element,
  // which is what lets two operations share this routine.
  write_envelope(out, empty_response);
}

// The MAC address without its colons: 00:11:22:aa:bb:cc gives 001122aabbcc. Letter case stays as
// configured, and an empty MAC gives an empty serial.
std::string device_serial() {
  std::string serial;
  for (char c : config_text(box_cfg().mac))
    if (c != ':') serial.push_back(c);
  return serial;
}

}  // namespace

void onvif_get_capabilities(const onvif_request& r, onvif_reply& out) {
  // One base serves both service addresses below. The paths put behind it have to be in
  // onvif_routes, since clients send their next requests there.
  std::string base = url_base(r.web_scheme, r.address, r.http_port);
  std::string body =
      "<SOAP-ENV:Body><tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>" + base +
      "/onvif/services</tt:XAddr><tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</"
      "tt:ZeroConfiguration><tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS><tt:Extension><tt:"
      "Dot11Configuration>false</tt:Dot11Configuration></tt:Extension></tt:Network><tt:System><tt:DiscoveryResolve>"
      "false</tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye><tt:RemoteDiscovery>true</"
      "tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup><tt:SystemLogging>false</tt:SystemLogging><tt:"
      "FirmwareUpgrade>false</tt:FirmwareUpgrade><tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>20</"
      "tt:Minor></tt:SupportedVersions><tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></"
      "tt:SupportedVersions><tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></"
      "tt:SupportedVersions><tt:Extension><tt:HttpFirmwareUpgrade>false</tt:HttpFirmwareUpgrade><tt:"
      "HttpSystemBackup>false</tt:HttpSystemBackup><tt:HttpSystemLogging>false</tt:HttpSystemLogging><tt:"
      "HttpSupportInformation>false</tt:HttpSupportInformation></tt:Extension></tt:System></tt:Device><tt:Media><tt:"
      "XAddr>" +
      base +
      "/onvif/Media</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>true</tt:RTPMulticast><tt:RTP_TCP>true</"
      "tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media></tds:Capabilities></"
      "tds:GetCapabilitiesResponse></SOAP-ENV:Body>";
  write_envelope(out, body);
}

void onvif_get_device_information(const onvif_request&, onvif_reply& out) {
  std::string body =
      "<SOAP-ENV:Body><tds:GetDeviceInformationResponse><tds:Manufacturer>tq</tds:Manufacturer><tds:Model>H.26x "
      "Encoder</tds:Model><tds:FirmwareVersion>1.46</tds:FirmwareVersion><tds:SerialNumber>" +
      xml_escape(device_serial()) +
      "</tds:SerialNumber><tds:HardwareId>20</tds:HardwareId></tds:GetDeviceInformationResponse></SOAP-ENV:Body>";
  write_envelope(out, body);
}

void onvif_get_network_protocols(const onvif_request&, onvif_reply& out) {
  write_envelope(out,
                 "<SOAP-ENV:Body><tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:"
                 "Enabled>true</tt:Enabled><tt:Port>80</tt:Port></tds:NetworkProtocols><tds:NetworkProtocols><tt:"
                 "Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>554</tt:Port></tds:NetworkProtocols></"
                 "tds:GetNetworkProtocolsResponse></SOAP-ENV:Body>");
}

void onvif_get_hostname(const onvif_request&, onvif_reply& out) {
  std::string body =
      "<SOAP-ENV:Body><tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP><tt:Name>%%"
      "hostname%%</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse></SOAP-ENV:Body>";
  // Escaped before it goes in, because fill_placeholder copies its value as it is: an ampersand in
  // the name would otherwise make the reply malformed XML.
  fill_placeholder(body, "hostname", xml_escape(config_text(box_cfg().hostname)));
  write_envelope(out, body);
}

void onvif_get_network_interfaces(const onvif_request& r, onvif_reply& out) {
  std::string body =
      "<SOAP-ENV:Body><tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true</"
      "tt:Enabled><tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>" +
      xml_escape(config_text(box_cfg().mac)) +
      "</tt:HwAddress><tt:MTU>1500</tt:MTU></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual><tt:"
      "Address>" +
      xml_escape(r.address) +
      "</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4></"
      "tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse></SOAP-ENV:Body>";
  write_envelope(out, body);
}

void onvif_get_system_date_and_time(const onvif_request&, onvif_reply& out) {
  std::string body =
      "<SOAP-ENV:Body><tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</"
      "tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>%%tz%%</tt:TZ></"
      "tt:TimeZone><tt:UTCDateTime><tt:Time><tt:Hour>%%utc_hour%%</tt:Hour><tt:Minute>%%utc_min%%</tt:Minute><tt:"
      "Second>%%utc_sec%%</tt:Second></tt:Time><tt:Date><tt:Year>%%utc_year%%</tt:Year><tt:Month>%%utc_mon%%</"
      "tt:Month><tt:Day>%%utc_day%%</tt:Day></tt:Date></tt:UTCDateTime><tt:LocalDateTime><tt:Time><tt:Hour>%%local_"
      "hour%%</tt:Hour><tt:Minute>%%local_min%%</tt:Minute><tt:Second>%%local_sec%%</tt:Second></tt:Time><tt:Date><tt:"
      "Year>%%local_year%%</tt:Year><tt:Month>%%local_mon%%</tt:Month><tt:Day>%%local_day%%</tt:Day></tt:Date></"
      "tt:LocalDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse></SOAP-ENV:Body>";
  // The clock is read once for both the local and the UTC block, so the two describe the same
  // instant even when a second passes in between.
  time_t now = ::time(nullptr);
  struct tm parts {};
  // Joins the prefix and the part to the placeholder's name: "utc_" and "hour" fill %%utc_hour%%.
  // The body is captured by reference and changed in place.
  auto put = [&body](const char* prefix, const struct tm& t) {
    std::string p(prefix);
    fill_placeholder(body, p + "hour", t.tm_hour);
    fill_placeholder(body, p + "min", t.tm_min);
    fill_placeholder(body, p + "sec", t.tm_sec);
    // struct tm counts years from 1900 and months from 0, so a tm_year of 124 and a tm_mon of 2
    // are written as 2024 and 3.
    fill_placeholder(body, p + "year", t.tm_year + 1900LL);
    fill_placeholder(body, p + "mon", t.tm_mon + 1LL);
    fill_placeholder(body, p + "day", t.tm_mday);
  };
  // Both conversions use the same struct, so the local values must be in the body before gmtime_r
  // overwrites them.
  if (localtime_r(&now, &parts)) put("local_", parts);
  if (gmtime_r(&now, &parts)) put("utc_", parts);
  int32_t zone = box_cfg().time_zone;
  std::string tz = "CST";
  // A POSIX TZ string counts hours west of UTC, so the sign turns round: zone 8 becomes
  // CST-8:00:00 and zone -5 becomes CST+5:00:00. Widening before the negation keeps the smallest
  // int32_t from overflowing.
  tz += zone >= 0 ? "-" + std::to_string(zone) : "+" + std::to_string(-int64_t(zone));
  tz += ":00:00";
  fill_placeholder(body, "tz", tz);
  write_envelope(out, body);
}

void onvif_set_system_date_and_time(const onvif_request& r, onvif_reply& out) {
  date_time_request t = read_date_time_request(r.body);
  // Every part is range-checked before it enters the command line.
  bool valid = t.manual && t.year > 2017 && t.year <= 2037 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
               t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
               t.second <= 60;
  // Only a request of the manual kind gets this far, with a year from 2018 to 2037, which stays
  // below the end of a signed 32-bit time_t in January 2038. Second 60 is let through for a leap
  // second.
  if (valid) {
    char command[128];
    // Nothing but numbers enters the command, never text from the request. The range check also
    // fixes its length: "date -u -s 2024.03.05-07:08:09" is 30 characters, far below the buffer's
    // 128.
    std::snprintf(command, sizeof command, "date -u -s %04lld.%02lld.%02lld-%02lld:%02lld:%02lld",
                  (long long)t.year, (long long)t.month, (long long)t.day, (long long)t.hour, (long long)t.minute,
                  (long long)t.second);
    log_info("%s", command);
    platform::run_command(command);
  }
  write_envelope(out,
                 "<SOAP-ENV:Body><tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse></"
                 "SOAP-ENV:Body>");
}

void onvif_get_services(const onvif_request& r, onvif_reply& out) {
  struct service {
    const char* ns;
    const char* path;
  };
  // Clients take the service addresses from this table, so a path added here needs its entry in
  // onvif_routes too.
  static const service services[] = {
      {"http://www.onvif.org/ver10/device/wsdl", "/onvif/services"},
      {"http://www.onvif.org/ver10/media/wsdl", "/onvif/Media"},
      {"http://www.onvif.org/ver20/imaging/wsdl", "/onvif/imaging"},
  };
  std::string body = "<SOAP-ENV:Body><tds:GetServicesResponse>";
  for (const service& s : services) {
    body += "<tds:Service><tds:Namespace>";
    body += s.ns;
    body += "</tds:Namespace><tds:XAddr>%%base%%";
    body += s.path;
    body += "</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>";
  }
  body += "</tds:GetServicesResponse></SOAP-ENV:Body>";
  // Filled once after the loop: fill_placeholder replaces each occurrence, so all three services
  // get the same scheme, host and port.
  fill_placeholder(body, "base", url_base(r.web_scheme, r.address, r.http_port));
  write_envelope(out, body);
}

void onvif_get_scopes(const onvif_request&, onvif_reply& out) {
  std::string body = "<SOAP-ENV:Body><tds:GetScopesResponse>";
  // Only the name entry varies. Its placeholder is filled after the loop from the same setting
  // that SetScopes and SetHostname store, so a name set through either shows up here.
  for (const char* scope :
       {"type/video_encoder", "type/audio_encoder", "hardware/Vantrel", "name/%%hostname%%", "location/city/tq"}) {
    body += "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>";
    body += scope_prefix;
    body += scope;
    body += "</tt:ScopeItem></tds:Scopes>";
  }
  body += "</tds:GetScopesResponse></SOAP-ENV:Body>";
  fill_placeholder(body, "hostname", xml_escape(config_text(box_cfg().hostname)));
  write_envelope(out, body);
}

void onvif_set_scopes(const onvif_request& r, onvif_reply& out) {
  // The scopes are reduced to one string, which is stored as the host name. When the reader finds
  // none, the empty string changes nothing and the client still gets the normal response.
  store_hostname(r, read_set_scopes(r.body), out,
                 "<SOAP-ENV:Body><tds:SetScopesResponse></tds:SetScopesResponse></SOAP-ENV:Body>");
}

void onvif_system_reboot(const onvif_request&, onvif_reply& out) {
  write_envelope(out,
                 "<SOAP-ENV:Body><tds:SystemRebootResponse><tds:Message>Rebooting in 10 seconds</tds:Message></"
                 "tds:SystemRebootResponse></SOAP-ENV:Body>");
  // Asked for only once the reply text is complete. The text still has to be sent after this
  // handler returns, so the reboot must be the delayed kind; an immediate one could cut the answer
  // off.
  reboot_system_delayed();
}

void onvif_get_dns(const onvif_request&, onvif_reply& out) {
  write_envelope(out,
                 "<SOAP-ENV:Body><tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP><tt:"
                 "DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>8.8.8.8</tt:IPv4Address></tt:DNSManual></"
                 "tds:DNSInformation></tds:GetDNSResponse></SOAP-ENV:Body>");
}

void onvif_set_hostname(const onvif_request& r, onvif_reply& out) {
  // Differs from SetScopes only in how the name is read from the body and in the response element;
  // the rule, the saving and the faults are the same.
  store_hostname(r, read_set_hostname(r.body), out,
                 "<SOAP-ENV:Body><tds:SetHostnameResponse></tds:SetHostnameResponse></SOAP-ENV:Body>");
}

void onvif_get_users(const onvif_request&, onvif_reply& out) {
  // Put together by hand instead of through write_envelope, with an empty Header element ahead of
  // the Body.
  out.text += envelope_head;
  out.text += "<SOAP-ENV:Header></SOAP-ENV:Header>";
  // The one user is the web login's.
  out.text += "<SOAP-ENV:Body><tds:GetUsersResponse><tds:User><tt:Username>";
  // Only the login's name and a fixed level are sent; the password is not part of the answer.
  out.text += xml_escape(config_text(box_cfg().html_username));
  out.text +=
      "</tt:Username><tt:UserLevel>Administrator</tt:UserLevel></tds:User></tds:GetUsersResponse></SOAP-ENV:Body>";
  out.text += envelope_tail;
}
