// The emulated platform's control channel: an in-process command table, also
// served on the Unix socket $ENCODERD_ROOT/run/emu.sock for black-box runs
// (one text line per request, one reply line: "ok ..." or "error ...").
#pragma once
#include <functional>
#include <string>

namespace emu {

// A handler gets the words after the command name and returns the reply text
// without its "ok "/"error " prefix; it sets ok to false to refuse.
using control_handler = std::function<std::string(const std::string& args, bool& ok)>;

// Registers (or replaces) a control command; safe from any thread.
void add_control_command(const std::string& name, control_handler handler);

// Runs one control line in-process and returns the reply line.
std::string control(const std::string& line);

// Opens the control socket once per process (a thread serves it).
void start_control_socket();
// Ends the thread that serves it (a client being served is cut off) and joins
// it; the socket is not opened again.
void stop_control_socket();

}  // namespace emu
