// Interface and address queries.
#include "device/net/if_queries.h"

#include "core/file_util.h"
#include "core/log.h"
#include "core/text_util.h"
#include "platform/net_interfaces.h"

#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sstream>
#include <sys/socket.h>

namespace {

// Reads into a 32-bit value and widens it, which leaves the upper half of the slot zero. On
// failure out keeps its old value. A null what suppresses the error line, which get_if_ipv4 uses
// because an interface without an address is an ordinary state.
bool ipv4_item(uint64_t& out, const std::string& ifname, platform::if_ipv4_item item, const char* what) {
  uint32_t value = 0;
  platform::if_query rc = platform::if_ipv4(ifname, item, value);
  if (rc != platform::if_query::ok) {
    if (what) log_error("Error: Get Local %s Fail!(%s)", what, rc == platform::if_query::no_socket ? "socket" : "ioctl");
    return false;
  }
  out = value;
  return true;
}

}  // namespace

bool get_if_mac(uint8_t mac[6], const std::string& ifname) {
  platform::if_query rc = platform::if_hw_address(ifname, mac);
  if (rc == platform::if_query::ok) return true;
  log_error("%s: Get Local MAC Fail!(%s)", ifname.c_str(), rc == platform::if_query::no_socket ? "socket" : "ioctl");
  return false;
}

bool get_if_ipv4(uint64_t& address, const std::string& ifname) {
  return ipv4_item(address, ifname, platform::if_ipv4_item::address, nullptr);
}

bool get_if_netmask(uint64_t& address, const std::string& ifname) {
  return ipv4_item(address, ifname, platform::if_ipv4_item::netmask, "NETMASK");
}

bool get_if_broadcast(uint64_t& address, const std::string& ifname) {
  return ipv4_item(address, ifname, platform::if_ipv4_item::broadcast, "BROADADDR");
}

// text is looked for anywhere in the line, not just in the interface column, and the search ends
// at the first hit even if that line's gateway cannot be read. The value is the hexadecimal number
// as the kernel prints it, with no byte swap.
bool get_proc_default_gateway(uint32_t& gateway, const std::string& text) {
  std::string table;
  if (!platform::read_ipv4_route_table(table)) return false;
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first 199 characters count, for the parse as well as for the search of text.
    if (line.size() > 199) line.resize(199);
    unsigned dest = 0, gw = 0, flags = 0, mask = 0;
    // Columns marked with * are skipped and not counted in n, so n >= 2 means that destination and
    // gateway were both read.
    int n = std::sscanf(line.c_str(), "%*s %x %x %x %*x %*x %*x %x %*x %*x %*x", &dest, &gw, &flags, &mask);
    if (line.find(text) == std::string::npos) continue;
    if (n >= 2) gateway = gw;
    break;
  }
  return true;
}

// Example: fe80:0000:0000:0000:0211:22ff:fe33:4455 has its longest zero run at groups 1 to 3 and
// becomes fe80::211:22ff:fe33:4455. An empty group means the text already holds "::", so it is
// returned as it came.
std::string ipv6_to_text(const std::string& text) {
  if (text.empty()) return text;
  std::vector<std::string> groups = split_at(text, ':');
  for (const auto& g : groups)
    if (g.empty()) return text;
  // The longest run of "0000" groups; the earliest among equals.
  size_t best_start = 0, best_len = 0;
  for (size_t i = 0; i < groups.size();) {
    if (groups[i] != "0000") {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < groups.size() && groups[j] == "0000") ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // Strips leading zeros but leaves a zero group outside the run at four digits:
  // 2001:0db8:0000:0001:0000:0000:0000:0001 becomes 2001:db8:0000:1::1.
  auto shorten = [](const std::string& g) {
    if (g == "0000") return g;  // a zero group outside the compressed run
    size_t nz = g.find_first_not_of('0');
    return nz == std::string::npos ? std::string("0") : g.substr(nz);
  };
  // An empty range joins to "", so a run at either end needs no special case, and eight zero
  // groups become just "::".
  auto join = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += (i == from ? "" : ":") + shorten(groups[i]);
    return out;
  };
  if (best_len == 0) return join(0, groups.size());
  return join(0, best_start) + "::" + join(best_start + best_len, groups.size());
}

std::string ipv6_hex_groups(const std::string& hex32) {
  std::string s = hex32;
  // Inserts from right to left, so the positions still to come do not shift. Seven colons go in at
  // 28, 24 and so on down to 4, and the test pos >= 4 ends the loop before the unsigned pos could
  // wrap. Text of 28 characters or fewer gets no colon.
  for (size_t pos = 28; pos >= 4 && pos < s.size(); pos -= 4) s.insert(pos, ":");
  return s;
}

// The grep keeps routes whose destination is all zeros with prefix length 00, the default routes.
// Field 4 of such a row is the next hop, after the destination, the source and their prefix
// lengths.
void get_ipv6_gateways(std::vector<std::string>& out, const std::string& ifname) {
  std::string text;
  read_command_output(
      "cat /proc/net/ipv6_route | grep '^00000000000000000000000000000000 00' | grep " + ifname, text);
  for (const std::string& line : split_at(text, '\n')) {
    std::vector<std::string> fields = split_at(line, ' ');
    if (fields.size() <= 4) break;
    out.push_back(ipv6_to_text(ipv6_hex_groups(fields[4])));
  }
}

void get_ipv6_addresses(std::vector<ipv6_address_entry>& out, const std::string& ifname) {
  std::string text;
  read_command_output("cat /proc/net/if_inet6 | grep " + ifname, text);
  for (const std::string& line : split_at(text, '\n')) {
    std::vector<std::string> fields = split_at(line, ' ');
    // A row with too few fields ends the list and is not skipped; entries already appended stay.
    if (fields.size() <= 2) break;
    ipv6_address_entry e;
    e.address = ipv6_to_text(ipv6_hex_groups(fields[0]));
    // The kernel prints the prefix length in hexadecimal: "40" is 64.
    e.prefix_len = int(std::strtol(fields[2].c_str(), nullptr, 16));
    out.push_back(e);
  }
}

int get_link_state(const std::string& ifname) {
  std::string error;
  int link = platform::if_link_detected(ifname, error);
  if (link < 0) {
    // A failure with no error text gives 0 without a message.
    if (!error.empty()) std::fprintf(stderr, "Cannot get link status: %s\n", error.c_str());
    return 0;
  }
  log_info("Link(%s) detected: %d", ifname.c_str(), link);
  return link;
}

uint32_t ipv4_to_u32(const std::string& text) {
  int a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d);
  return (uint32_t(a) << 24) + (uint32_t(b) << 16) + (uint32_t(c) << 8) + uint32_t(d);
}

std::string u32_to_ipv4(uint32_t n) {
  char text[20];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(n >> 24), int((n >> 16) & 255), int((n >> 8) & 255),
                int(n & 255));
  return text;
}

bool is_public_ipv4(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '.') t.pop_back();  // one trailing '.' goes with the fourth part
  std::vector<std::string> parts = split_at(t, '.');
  if (parts.size() != 4) return false;
  int v[4];
  for (int i = 0; i < 4; ++i) {
    const std::string& p = parts[size_t(i)];
    // Length and digits are checked before atoi, so the number is at most 999 and a sign or blank
    // is refused.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    v[i] = std::atoi(p.c_str());
    if (v[i] > 255) return false;
  }
  int a = v[0], b = v[1];
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a >= 224 && a <= 239) return false;
  if (a == 255 && b == 255 && v[2] == 255 && v[3] == 255) return false;
  return true;
}

std::string resolve_host(const char* name) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name ? name : "", nullptr, &hints, &list);
  if (rc != 0) {
    log_error("getaddrinfo: %s", ::gai_strerror(rc));
    return {};
  }
  std::string result;
  for (addrinfo* p = list; p; p = p->ai_next) {
    char host[256];
    // NI_NUMERICHOST formats the address without a reverse lookup. An entry that cannot be
    // formatted is logged and the next one tried, so result stays empty only when none works.
    int e = ::getnameinfo(p->ai_addr, p->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (e != 0) {
      log_error("error in getnameinfo: %s", ::gai_strerror(e));
      continue;
    }
    result = host;
    break;
  }
  ::freeaddrinfo(list);
  return result;
}
