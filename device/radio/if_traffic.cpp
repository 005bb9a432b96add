// An interface's byte counters from the kernel's interface statistics.
#include "device/radio/g4_modem.h"

#include "platform/command_runner.h"

#include <sstream>

void get_if_traffic_kb(const std::string& ifname, uint64_t& rx_kb, uint64_t& tx_kb) {
  // The whole table is read and the interface found here: its name never
  // reaches a command line. Counters pass 2^32 on a busy link, so they are
  // read and kept as 64-bit values.
  std::string text;
  platform::run_command_output("cat /proc/net/dev", text);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(' ');
    if (start >= colon || line.compare(start, colon - start, ifname) != 0) continue;
    std::istringstream counters(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (uint64_t& x : v)
      if (!(counters >> x)) return;
    rx_kb = v[0] >> 10;
    tx_kb = v[8] >> 10;
    return;
  }
}
