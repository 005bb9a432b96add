// The 4G modem: brought up at the end of start-up over AT commands on its USB
// serial ports (IMEI, APN, dial), then watched from the timer thread's polls;
// its answers, read by the AT port's reader thread, feed g4_state. A link
// reported down is redialled and its DHCP client restarted.
#pragma once
#include <cstdint>
#include <string>

// The modem's state as its answers left it.
struct g4_state {
  std::string mode;      // first field of the last "^HCSQ:" answer, as received
  int signal = 0;        // second field of that answer
  int dial_state = 0;    // last "^NDISSTATQRY:" state: 0 down, 1 up
  int64_t connect_time = 0;  // seconds since the epoch of the first "up" since the last "down"; 0 while down
  int last_error = 0;    // number of the last "+CME ERROR:" line
  std::string imei;
};

// Start-up bring-up; nothing unless g4_dev_exist and g4_enable are set.
void start_g4();

// AT+GSN on the AT port; empty when the port cannot be opened or the modem
// says nothing in time.
std::string g4_read_imei();
// Packet-data contexts 0, 1 and 2 on the context port "/dev/ttyUSB2".
void g4_set_apn(const std::string& apn);
// The dial command, with the APN login when all three values are set and valid.
void g4_dial();
// The timer thread's polls (each every 10 s, alternating).
void g4_query_signal();
void g4_query_dial_state();

// Line assembler of the AT port (the slot-0 reader thread).
void g4_on_byte(uint8_t byte);
void g4_dispatch_line(const std::string& line);
void on_ndisstatqry(const std::string& line);
void on_hcsq(const std::string& line);
void on_cme_error(const std::string& line);

// mode is left as the caller set it while the modem sent none; online is
// now minus the connect time, 0 while down.
void get_g4_status(std::string& mode, int& signal, int& dial_state, int64_t& online_seconds, int& last_error);
g4_state g4_state_copy();
std::string get_g4_imei();
bool g4_is_connected();

// An interface's received and sent byte counters in KiB (64-bit). Values the
// kernel does not list stay as the caller set them.
void get_if_traffic_kb(const std::string& ifname, uint64_t& rx_kb, uint64_t& tx_kb);

// Forgets the state, the IMEI read once per process and a half line (tests).
void g4_reset();
