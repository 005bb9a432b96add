// ONVIF request bodies: the envelope checks, the action lists, the values
// the setters and the login read, and the reading operations' replies.
#include "fuzz/fuzz_host.h"
#include "servers/onvif/onvif_ops.h"
#include "servers/onvif/soap_request.h"
#include "servers/onvif/ws_security.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  std::string body(reinterpret_cast<const char*>(data), size);
  soap_envelope_problem(body);
  std::vector<onvif_action> actions = device_actions(body);
  for (onvif_action a : media_actions(body)) actions.push_back(a);
  for (onvif_action a : other_actions(body)) actions.push_back(a);

  for (const char* prefix : {"XProfile", "XVEncoderToken"}) {
    int n = token_number(body, prefix);
    if (n < -1 || n > 8) fuzz_fault("token number out of range");
  }
  read_date_time_request(body);
  if (read_set_hostname(body).size() > size || read_set_scopes(body).size() > size)
    fuzz_fault("a value longer than the body");
  if (body_action(body).size() > size) fuzz_fault("an action name longer than the body");
  element_text osd = read_set_osd_text(body);
  if (osd.value.size() > size) fuzz_fault("an OSD text longer than the body");
  username_token token = read_username_token(body);
  if (token.present) check_username_token(token);
  int64_t seconds = 0;
  parse_utc_time(body, seconds);

  // The reading operations fill their replies from the request and the
  // settings; the ones that change the box are left to the tests.
  onvif_request request{body, "192.0.2.1", 8080};
  for (onvif_action a : actions) {
    if (action_changes_device(a)) continue;
    onvif_reply reply;
    run_onvif_action(a, request, reply);
    if (reply.status != 200) fuzz_fault("a reading operation answered a fault");
  }
  return 0;
}
