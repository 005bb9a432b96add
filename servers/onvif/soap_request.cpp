// Action recognition and value extraction for ONVIF SOAP requests.
#include "servers/onvif/soap_request.h"

#include "core/text_util.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

// soap_envelope_problem looks for these two namespaces as plain text anywhere in the request, so
// the prefix they are bound to does not matter.
constexpr std::string_view soap12_namespace = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view soap11_namespace = "http://schemas.xmlsoap.org/soap/envelope/";

bool contains(std::string_view text, std::string_view key) { return text.find(key) != std::string_view::npos; }

// The colon counts as a name character, so a scan takes in the whole qualified name, prefix
// included, and local_part then cuts the prefix off.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

// "trt:GetProfiles" gives "GetProfiles"; a name without a colon comes back whole. The result is a
// view into the caller's text and lives no longer than that text.
std::string_view local_part(std::string_view qname) {
  size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// A "<!DOCTYPE" or "<!ENTITY" declaration, in any letter case.
bool has_declaration(std::string_view body) {
  // One letter after "<!" decides: D or E in either case is a declaration, while a comment
  // ("<!--") or a CDATA section ("<![CDATA[") goes on to the next "<!".
  for (size_t at = body.find("<!"); at != std::string_view::npos; at = body.find("<!", at + 2)) {
    if (at + 2 >= body.size()) break;
    char c = char(std::toupper(static_cast<unsigned char>(body[at + 2])));
    if (c == 'D' || c == 'E') return true;
  }
  return false;
}

// Some "</prefix:Envelope>" (or "</Envelope>") closes the envelope.
bool envelope_closed(std::string_view body) {
  for (size_t at = body.find("</"); at != std::string_view::npos; at = body.find("</", at + 2)) {
    size_t end = at + 2;
    while (end < body.size() && is_name_char(body[end])) ++end;
    // The local name must match exactly, so "</s:EnvelopeX>" does not close the envelope and the
    // search goes on.
    if (local_part(body.substr(at + 2, end - at - 2)) != "Envelope") continue;
    while (end < body.size() && std::isspace(static_cast<unsigned char>(body[end]))) ++end;
    // Blanks may stand before the '>', but the '>' itself must have arrived: a body cut off after
    // "</s:Envelope" counts as not closed.
    if (end < body.size() && body[end] == '>') return true;
  }
  return false;
}

// Where the start tag of the first element with that local name begins; npos
// when there is none.
size_t element_start(std::string_view text, std::string_view name, size_t start = 0) {
  size_t pos = start;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    size_t q = pos + 1, end = q;
    while (end < text.size() && is_name_char(text[end])) ++end;
    // An end tag, comment or instruction has no name character right after its '<', so end stays
    // at q and it is passed over. The character after the name must end it, or be the end of the
    // text, so a start tag cut off right after its name still counts here.
    if (end > q && local_part(text.substr(q, end - q)) == name &&
        (end == text.size() || text[end] == '>' || text[end] == '/' ||
         std::isspace(static_cast<unsigned char>(text[end]))))
      return pos;
    pos = q;
  }
  return std::string_view::npos;
}

// action_name hands out name.data() as a C string, so each name must be a string literal with its
// terminating zero, not a part cut from a longer view.
struct named_action {
  std::string_view name;
  onvif_action action;
};

// Names that are the prefix of another come after it.
constexpr named_action device_list[] = {
    {"GetCapabilities", onvif_action::get_capabilities},
    {"GetDeviceInformation", onvif_action::get_device_information},
    {"GetNetworkProtocols", onvif_action::get_network_protocols},
    {"GetHostname", onvif_action::get_hostname},
    {"GetNetworkInterfaces", onvif_action::get_network_interfaces},
    {"GetSystemDateAndTime", onvif_action::get_system_date_and_time},
    {"SetSystemDateAndTime", onvif_action::set_system_date_and_time},
    {"GetServices", onvif_action::get_services},
    {"GetScopes", onvif_action::get_scopes},
    {"SetScopes", onvif_action::set_scopes},
    {"SystemReboot", onvif_action::system_reboot},
    {"GetDNS", onvif_action::get_dns},
    {"SetHostname", onvif_action::set_hostname},
};

// The order matters because media_actions takes the first name found as a substring. A GetProfiles
// request also contains "GetProfile", so the longer name has to be tried first; likewise the
// "ConfigurationOptions" and "Configurations" names stand before the bare "Configuration" ones.
constexpr named_action media_list[] = {
    {"GetProfiles", onvif_action::get_profiles},
    {"GetProfile", onvif_action::get_profile},
    {"GetStreamUri", onvif_action::get_stream_uri},
    {"GetSnapshotUri", onvif_action::get_snapshot_uri},
    {"GetAudioEncoderConfigurationOptions", onvif_action::get_audio_encoder_configuration_options},
    {"GetVideoEncoderConfigurationOptions", onvif_action::get_video_encoder_configuration_options},
    {"GetAudioEncoderConfigurations", onvif_action::get_audio_encoder_configurations},
    {"GetVideoEncoderConfigurations", onvif_action::get_video_encoder_configurations},
    {"GetAudioEncoderConfiguration", onvif_action::get_audio_encoder_configuration},
    {"GetVideoEncoderConfiguration", onvif_action::get_video_encoder_configuration},
    {"GetAudioSourceConfigurations", onvif_action::get_audio_source_configurations},
    {"GetVideoSourceConfigurations", onvif_action::get_video_source_configurations},
    {"GetVideoSourceConfiguration", onvif_action::get_video_source_configuration},
    {"GetVideoSources", onvif_action::get_video_sources},
    {"GetOSDOptions", onvif_action::get_osd_options},
    {"GetOSDs", onvif_action::get_osds},
};

}  // namespace

// The checks run from the most to the least decisive: a declaration rules the body out whatever
// else it holds, then the SOAP version is settled, and only a SOAP 1.2 body is tested for its
// closing tag. A body that names both namespaces passes as SOAP 1.2.
soap_problem soap_envelope_problem(std::string_view body) {
  if (has_declaration(body)) return soap_problem::doctype;
  if (!contains(body, soap12_namespace))
    return contains(body, soap11_namespace) ? soap_problem::soap11 : soap_problem::not_soap12;
  if (!envelope_closed(body)) return soap_problem::truncated;
  return soap_problem::none;
}

// Unlike element_start, which only locates a tag, this needs the whole start tag and an end tag
// after it. A caller passes the position of an enclosing or earlier element as start, so that an
// element of the same name further up, in the header for instance, is not picked up.
element_text element_by_local_name(std::string_view text, std::string_view name, size_t start) {
  size_t pos = start;
  while (pos < text.size() && (pos = text.find('<', pos)) != std::string_view::npos) {
    size_t q = pos + 1;
    if (q >= text.size()) break;
    if (text[q] == '/' || text[q] == '?' || text[q] == '!') {
      pos = q;
      continue;
    }
    size_t end = q;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end > q && local_part(text.substr(q, end - q)) == name &&
        (end == text.size() || text[end] == '>' || text[end] == '/' ||
         std::isspace(static_cast<unsigned char>(text[end])))) {
      size_t close = text.find('>', end);
      // A start tag without its '>' or a value with no end tag after it gives found = false, the
      // same as a missing element.
      if (close == std::string_view::npos) return {};
      // close is at least one past the name's first character, so close - 1 stays inside the tag.
      if (text[close - 1] == '/') return {true, std::string()};
      size_t value = close + 1;
      size_t value_end = text.find("</", value);
      if (value_end == std::string_view::npos) return {};
      // The value runs to the next end tag of whatever name, so it suits elements that hold text
      // only: for "<A><B>x</B></A>", asking for A gives "<B>x". Blanks and entities stay as sent.
      return {true, std::string(text.substr(value, value_end - value))};
    }
    pos = end;
  }
  return {};
}

bool has_element(std::string_view text, std::string_view name) {
  return element_start(text, name) != std::string_view::npos;
}

// The number may be followed by a quote or by markup. For the prefix "XProfile", a body with
// XProfile2" gives 2, XProfile3< collects "3<" and gives 3, and XProfile12 gives 12, which is out
// of range and so -1.
int token_number(std::string_view body, std::string_view prefix) {
  size_t at = body.find(prefix);
  if (at == std::string_view::npos) return -1;
  size_t p = at + prefix.size();
  std::string digits;
  if (p < body.size()) {
    digits += body[p];
    // The second character is taken only when the first is not the closing quote; strtol then
    // stops at whatever is not a digit.
    if (body[p] != '"' && p + 1 < body.size()) digits += body[p + 1];
  }
  long n = std::strtol(digits.c_str(), nullptr, 10);
  return n >= 0 && n <= 8 ? int(n) : -1;
}

std::vector<onvif_action> device_actions(std::string_view body) {
  // The first table entry found anywhere in the body wins, which is why the order of the table
  // decides between names that contain one another.
  for (const named_action& a : device_list)
    if (contains(body, a.name)) return {a.action};
  return {};
}

std::vector<onvif_action> media_actions(std::string_view body) {
  for (const named_action& a : media_list)
    if (contains(body, a.name)) return {a.action};
  std::vector<onvif_action> out;
  // Reached only when no name of the table is in the body. These two are tested independently, so
  // a body naming both yields both, SetOSD first.
  if (contains(body, "SetOSD")) out.push_back(onvif_action::set_osd);
  if (contains(body, "GetUsers")) out.push_back(onvif_action::get_users);
  return out;
}

std::vector<onvif_action> other_actions(std::string_view body) {
  if (contains(body, "GetMoveOptions")) return {onvif_action::get_move_options};
  return {};
}

// This reads the structure rather than searching for known names, so it can also report an action
// that the three lists do not know.
std::string body_action(std::string_view body) {
  size_t at = element_start(body, "Body");
  if (at == std::string_view::npos) return std::string();
  // Skips the rest of the Body start tag with its attributes. For a self-closed Body the next tag
  // is an end tag, which gives the empty result below.
  size_t pos = body.find('>', at);
  while (pos != std::string_view::npos && (pos = body.find('<', pos)) != std::string_view::npos) {
    size_t q = pos + 1;
    if (q < body.size() && (body[q] == '!' || body[q] == '?')) {  // a comment or instruction
      pos = q;
      continue;
    }
    if (q >= body.size() || body[q] == '/') return std::string();  // the Body ends
    // Names longer than any action are cut: the name goes into a log line.
    size_t end = q;
    while (end < body.size() && end - q < 128 && is_name_char(body[end])) ++end;
    return std::string(local_part(body.substr(q, end - q)));
  }
  return std::string();
}

// An action falls to false unless it is named here, so a new operation that writes settings must
// be added to this switch as well as to its list.
bool action_changes_device(onvif_action action) {
  switch (action) {
    case onvif_action::set_system_date_and_time:
    case onvif_action::set_scopes:
    case onvif_action::system_reboot:
    case onvif_action::set_hostname:
    case onvif_action::set_osd:
      return true;
    default:
      return false;
  }
}

// The tables are searched first; the switch covers the three actions that are recognised outside
// them. An action with no name, such as none, gives an empty string, not null.
const char* action_name(onvif_action action) {
  for (const named_action& a : device_list)
    if (a.action == action) return a.name.data();
  for (const named_action& a : media_list)
    if (a.action == action) return a.name.data();
  switch (action) {
    case onvif_action::set_osd: return "SetOSD";
    case onvif_action::get_users: return "GetUsers";
    case onvif_action::get_move_options: return "GetMoveOptions";
    default: return "";
  }
}

namespace {

// The number an element holds, blanks around it allowed; 0 when the element
// is missing or holds no number.
int64_t number_by_local_name(std::string_view body, std::string_view name, size_t start) {
  element_text e = element_by_local_name(body, name, start);
  if (!e.found) return 0;
  // At most 20 characters can make a number that fits.
  std::string digits = e.value.substr(0, 20);
  // Base 10 is given explicitly so that "08" reads as 8 and not as an octal number. Leading blanks
  // are skipped and reading stops at the first other character.
  return int64_t(std::strtoll(digits.c_str(), nullptr, 10));
}

std::string trimmed(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return std::string(text.substr(a, b - a));
}

}  // namespace

// Each field is looked up from the DateTimeType tag onwards, in whatever order the fields come.
// Ranges are not checked here and a missing field reads as 0, so the user of the result has to
// validate it, for example month 0. Unless the type is exactly "Manual", all fields keep their
// defaults.
date_time_request read_date_time_request(std::string_view body) {
  date_time_request r;
  size_t at = element_start(body, "DateTimeType");
  if (at == std::string_view::npos) return r;
  if (trimmed(element_by_local_name(body, "DateTimeType", at).value) != "Manual") return r;
  r.manual = true;
  r.hour = number_by_local_name(body, "Hour", at);
  r.minute = number_by_local_name(body, "Minute", at);
  r.second = number_by_local_name(body, "Second", at);
  r.year = number_by_local_name(body, "Year", at);
  r.month = number_by_local_name(body, "Month", at);
  r.day = number_by_local_name(body, "Day", at);
  return r;
}

std::string read_set_hostname(std::string_view body) {
  size_t at = element_start(body, "SetHostname");
  if (at == std::string_view::npos) return std::string();
  // The search starts at the action's own tag, so a Name element before it is not taken. The text
  // is returned as sent, with blanks kept.
  return element_by_local_name(body, "Name", at).value;
}

namespace {

// The name one scope carries; found is false when it names none.
element_text scope_name(std::string_view scope) {
  constexpr std::string_view name_scope = "onvif://www.onvif.org/name/";
  std::string item = trimmed(scope);
  // Only the standard form is percent-decoded, so "%20" in such a name goes through the decoder,
  // while text after "name:" is taken literally.
  if (item.compare(0, name_scope.size(), name_scope) == 0)
    return {true, percent_decoded(std::string_view(item).substr(name_scope.size()))};
  size_t name = item.find("name:");
  // 5 is the length of "name:"; "name:Door" gives "Door". A marker with nothing after it still
  // counts as found, with an empty name.
  if (name != std::string::npos) return {true, item.substr(name + 5)};
  return {};
}

}  // namespace

std::string read_set_scopes(std::string_view body) {
  size_t at = element_start(body, "SetScopes");
  if (at == std::string_view::npos) return std::string();
  std::string first;
  bool first_seen = false;
  // Stepping on by one from the '<' just found makes the next search start inside that tag, so the
  // loop moves to the following Scopes element and ends.
  for (size_t scope = element_start(body, "Scopes", at); scope != std::string_view::npos;
       scope = element_start(body, "Scopes", scope + 1)) {
    std::string text = element_by_local_name(body, "Scopes", scope).value;
    element_text name = scope_name(text);
    if (name.found) return name.value;
    // A flag and not first.empty() marks the first element, since that element may itself be empty
    // and must still be the fallback.
    if (!first_seen) {
      first = text;
      first_seen = true;
    }
  }
  return first;
}

element_text read_set_osd_text(std::string_view body) {
  if (!contains(body, "OsdToken_100")) return {};
  return element_by_local_name(body, "PlainText");
}
