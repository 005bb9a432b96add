// The station supervisor's state shared by start_wifi and the "route_check"
// thread: the SSID last applied and the flag that forces the next one.
#pragma once
#include <string>

void wifi_state_forget_ssid();
void wifi_state_request_reapply();
// True when this association must be applied: another SSID than the one
// last applied, or a reapply was requested.
bool wifi_state_needs_apply(const std::string& ssid);
void wifi_state_applied(const std::string& ssid);
// Starts the supervisor unless it runs already.
void start_route_check_once();
