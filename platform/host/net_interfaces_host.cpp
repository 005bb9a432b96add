// Host back end of the interface queries: the emulated board's interface
// table, never the machine's own interfaces.
#include "platform/net_interfaces.h"

#include "platform/host/emulator/emu_net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace platform {

// Each query looks the interface up in the emulated board's table and turns its fields into the
// form the caller expects, with the name cut to 15 characters, the longest Linux allows. IPv4
// values stay in network byte order, as inet_pton gives them. The route table is rebuilt from the
// same entries on each call, in the layout of /proc/net/route.
if_query if_hw_address(const std::string& ifname, uint8_t mac[6]) {
  emu::net_interface nif;
  if (!emu::find_net_interface(ifname.substr(0, 15), nif)) return if_query::failed;
  std::memcpy(mac, nif.mac, 6);
  return if_query::ok;
}

if_query if_ipv4(const std::string& ifname, if_ipv4_item item, uint32_t& value) {
  emu::net_interface nif;
  if (!emu::find_net_interface(ifname.substr(0, 15), nif)) return if_query::failed;
  const std::string& text = item == if_ipv4_item::address   ? nif.ipv4
                            : item == if_ipv4_item::netmask ? nif.netmask
                                                            : nif.broadcast;
  in_addr a;
  // On failure value is left untouched.
  if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &a) != 1) return if_query::failed;
  value = a.s_addr;
  return if_query::ok;
}

int if_link_detected(const std::string& ifname, std::string& error) {
  emu::net_interface nif;
  if (!emu::find_net_interface(ifname.substr(0, 15), nif)) {
    error = "No such device";
    return -1;
  }
  return nif.link ? 1 : 0;
}

bool read_ipv4_route_table(std::string& text) {
  text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n";
  for (const auto& nif : emu::net_interfaces()) {
    in_addr a, m, g;
    // An interface without a valid address and mask gets no route at all, even if it has a
    // gateway.
    if (nif.ipv4.empty() || nif.netmask.empty() || ::inet_pton(AF_INET, nif.ipv4.c_str(), &a) != 1 ||
        ::inet_pton(AF_INET, nif.netmask.c_str(), &m) != 1)
      continue;
    char line[160];
    if (!nif.gateway.empty() && ::inet_pton(AF_INET, nif.gateway.c_str(), &g) == 1) {
      std::snprintf(line, sizeof line, "%s\t00000000\t%08X\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", nif.name.c_str(),
                    g.s_addr);
      text += line;
    }
    std::snprintf(line, sizeof line, "%s\t%08X\t00000000\t0001\t0\t0\t0\t%08X\t0\t0\t0\n", nif.name.c_str(),
                  a.s_addr & m.s_addr, m.s_addr);
    text += line;
  }
  return true;
}

}  // namespace platform
