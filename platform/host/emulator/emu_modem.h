// The emulated board's 4G modem: a scripted fake that answers AT commands on
// two ptys, the AT port "/dev/ttyUSB0" and the context port "/dev/ttyUSB2",
// and brings the "usb0" interface with it. Its state is kept in
// $ENCODERD_ROOT/run/emu_modem, so a modem plugged before the process starts
// (or before a restart of the emulated box) is there at start-up.
//
// Control command: "modem" reports; "modem plug [SCENARIO]", "modem unplug",
// "modem scenario SCENARIO", "modem hangup" (the data link drops now),
// "modem traffic RX_BYTES TX_BYTES" (usb0's counters).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

enum class modem_scenario {
  normal,     // answers everything; dialling brings the link up
  no_sim,     // IMEI and contexts answer, dialling fails with "+CME ERROR: 10", no service
  silent,     // reads and never answers
  hang_up,    // as normal, but the link drops once after its first "up" report
  split_lines,  // as normal, with every answer trickling in small pieces
};

bool parse_modem_scenario(const std::string& name, modem_scenario& out);
const char* modem_scenario_name(modem_scenario s);

// The IMEI the fake modem reports.
extern const char* const modem_imei;

// Plugs the modem in (ptys, links and usb0); false with err. A modem already
// plugged changes its scenario only.
bool modem_plug(modem_scenario scenario, std::string& err);
// Unplugs it: both ports hang up, the links and usb0 go.
void modem_unplug();
bool modem_plugged();
void modem_set_scenario(modem_scenario scenario);
// Drops the data link; the next state query reports it down.
void modem_hang_up();
bool modem_link_up();
// usb0's byte counters as the kernel's interface statistics show them.
void modem_set_traffic(uint64_t rx_bytes, uint64_t tx_bytes);

// Every command line the modem received, as "ttyUSB0 AT+GSN".
std::vector<std::string> modem_commands();
void modem_clear_commands();

// Registers the control command and the interface statistics rule, and
// plugs the modem when the saved state says so. Once per process.
void install_modem();

}  // namespace emu
