// The emulated network beyond the box as ping sees it: how far out a ping
// gets ("internet" knob) and per-target answers that override it.
#pragma once
#include <string>

namespace emu {

enum class internet_reach {
  reachable,   // everything answers
  dns_failed,  // addresses answer, names do not resolve
  lan_only,    // only private addresses (the local network) answer
  down,        // nothing answers
};

void set_internet_reach(internet_reach reach);
internet_reach get_internet_reach();
// A target that answers (1) or not (0) whatever the knob says; -1 removes
// the override.
void set_ping_answer(const std::string& target, int answers);
// Back to "reachable" without overrides (tests).
void ping_reset();

// The "ping" command rule and the "internet" control command.
void install_ping();

}  // namespace emu
