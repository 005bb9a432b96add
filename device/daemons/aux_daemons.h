// The reverse-proxy client (frpc) and the serial-to-TCP bridge (remserial):
// outside programs kept running by the timer thread's 10-second checks. The
// telnet policy is apply_telnetd (device_services.h).
#pragma once
#include <string>

// The process list filtered for a program has more than 20 characters.
bool program_running(const std::string& name);

// Generates /tmp/frpc.ini from the template /tmp/frpc.txt and the relay
// settings. Settings that do not fit the file's format (line breaks, quotes,
// a bad host or port) are refused: nothing is written and the result is false.
bool write_frpc_ini();
void start_frpc();
// Timer thread, every 10 s: restarts the client when frp_enable is set and it
// is not running.
void check_frpc();

void start_remserial();
// Timer thread, every 10 s: restarts the bridge unless remserial_server_mode
// is -1.
void check_remserial();

// The relay settings' checks, one reason per refused value ("" when fine).
std::string frpc_settings_problem(const std::string& server_addr, unsigned server_port, unsigned remote_port,
                                  const std::string& token);
