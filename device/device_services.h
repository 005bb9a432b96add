// Device services that start-up and the encoding cycle call.
#pragma once

// Gives the configuration core the device layer's interface queries; called
// before config_load.
void install_device_facts();
// Gives the network servers the device services' answers and actions; called
// before the servers start.
void install_device_queries();
void apply_time_zone();
void empty_startup_hook();
void start_network();
void start_ntp();
void apply_hostname_and_mdns();
void apply_telnetd();
void start_wifi();
void start_broadcast();
void start_g4();
// The end of the process: the LAN-search responder ends and is joined.
void stop_broadcast();
// Re-arms the SAP announcer each encoding cycle; false when SAP is off.
bool start_sap();
// The lease poll of the timer thread (every 5 s).
void network_apply();
// The SAP announcements of the timer thread (every 5 s).
void sap_tick();
