// Reading an ONVIF SOAP request: the action it asks for, whether its envelope
// can be answered at all, and the few values the operations take from it.
//
// Nothing here parses XML into a tree: actions are found as plain substrings,
// in a fixed order where one name is the prefix of another, and values are
// cut out between a start tag and the next end tag. Elements are found by
// their local name, whatever namespace prefix a client gives them. No entity
// is ever expanded.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Why an envelope is not answered with an operation.
enum class soap_problem {
  none,
  doctype,       // a document type declaration (entities, external references)
  soap11,        // a SOAP 1.1 envelope: the version is not ours
  not_soap12,    // no SOAP 1.2 envelope namespace at all
  truncated,     // the envelope is never closed
};
soap_problem soap_envelope_problem(std::string_view body);

// The value of the first element whose local name is name, whatever prefix
// it carries; with attributes allowed in its start tag. found is false when
// there is no such element (a self-closed one counts, with an empty value).
struct element_text {
  bool found = false;
  std::string value;
};
element_text element_by_local_name(std::string_view text, std::string_view name, size_t start = 0);
// Whether an element with that local name starts anywhere in text.
bool has_element(std::string_view text, std::string_view name);

// The stream number after the first token prefix ("XProfile",
// "XVEncoderToken"): one or two characters read as a decimal number; -1 when
// the prefix is missing or the number is not 0 to 8.
int token_number(std::string_view body, std::string_view prefix);

enum class onvif_action {
  none,
  // device list
  get_capabilities,
  get_device_information,
  get_network_protocols,
  get_hostname,
  get_network_interfaces,
  get_system_date_and_time,
  set_system_date_and_time,
  get_services,
  get_scopes,
  set_scopes,
  system_reboot,
  get_dns,
  set_hostname,
  // media list
  get_profiles,
  get_profile,
  get_stream_uri,
  get_snapshot_uri,
  get_audio_encoder_configuration_options,
  get_video_encoder_configuration_options,
  get_audio_encoder_configurations,
  get_video_encoder_configurations,
  get_audio_encoder_configuration,
  get_video_encoder_configuration,
  get_audio_source_configurations,
  get_video_source_configurations,
  get_video_source_configuration,
  get_video_sources,
  get_osd_options,
  get_osds,
  set_osd,
  get_users,
  // other list
  get_move_options,
};

// The operations each list runs for the body, in order; empty when the list
// knows none of its names. The device and other lists run at most one; the
// media list runs one of its readers, or SetOSD and/or GetUsers.
std::vector<onvif_action> device_actions(std::string_view body);
std::vector<onvif_action> media_actions(std::string_view body);
std::vector<onvif_action> other_actions(std::string_view body);

// The local name of the first element in the envelope's Body: the action a
// request asks for, whether or not a list knows it; empty when the Body is
// empty or missing.
std::string body_action(std::string_view body);

// Operations that change the device: the one table the login, the form and
// the cross-site rules for ONVIF changes follow.
bool action_changes_device(onvif_action action);
const char* action_name(onvif_action action);

// Values the setters take from a request.
struct date_time_request {
  bool manual = false;  // a DateTimeType element holding "Manual"
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
date_time_request read_date_time_request(std::string_view body);
// The new host name of SetHostname (the Name element after the action);
// empty when absent.
std::string read_set_hostname(std::string_view body);
// The name SetScopes carries, from the first Scopes element after the action
// that names one: a standard name scope ("onvif://www.onvif.org/name/" and
// the name, percent-encoded), or a text holding "name:", cut after it. When
// no element names one, the text of the first Scopes element.
std::string read_set_scopes(std::string_view body);
// The new channel name of SetOSD: found is false unless the body names
// "OsdToken_100" and has a PlainText element.
element_text read_set_osd_text(std::string_view body);
