// The emulated board's network: interface table, DHCP server and lease files,
// wpa_cli answers, /proc/net reads and a small table of started daemons.
#include "platform/host/emulator/emu_net.h"

#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/paths.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {
namespace {

// Answers network commands from an emulated interface table instead of running them. install_net
// registers one handler for each kind of command; the handlers read or change the table, start
// entries in a pretend process list, or write lease files under the box root. The table lives in a
// text file that is read anew for each access, while DHCP offers, wpa_cli overrides and processes
// exist in memory only. net_mutex guards all of them: functions ending in _locked expect it held,
// and the public ones take it themselves, so they must not be called with it held.
std::mutex net_mutex;  // the table file, offers, answers and processes

std::string table_path() { return platform::box_root() + "/run/emu_netif"; }

net_interface built_in_eth0() {
  net_interface e;
  e.name = "eth0";
  const uint8_t mac[6] = {0x00, 0x08, 0x08, 0x0a, 0x1b, 0x66};
  std::copy(mac, mac + 6, e.mac);
  e.ipv4 = "192.168.1.100";
  e.netmask = "255.255.255.0";
  e.broadcast = "192.168.1.255";
  // The link-local address follows from the MAC by the EUI-64 rule: 00:08:08:0a:1b:66 gets ff:fe
  // in its middle and one bit of the first byte flipped, giving 0208:08ff:fe0a:1b66.
  e.ipv6.push_back({"fe80::208:8ff:fe0a:1b66", 64});
  return e;
}

bool parse_mac(const std::string& text, uint8_t mac[6]) {
  unsigned v[6];
  char tail;
  // The extra %c catches text left over after the sixth byte. "0:08:08:0a:1b:66x" has 17
  // characters too, but converts seven items and is refused. mac is written only on success.
  if (text.size() != 17 ||
      std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(v[i]);
  return true;
}

// Accepts full dotted addresses with four parts; a short form such as "10.1" fails.
bool is_quad(const std::string& text) {
  in_addr a;
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_v6(const std::string& text) {
  in6_addr a;
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

std::vector<net_interface> load_table_locked() {
  std::ifstream in(table_path());
  // No file means the built-in eth0, while an existing empty file means no interfaces, so deleting
  // eth0 lasts until a reset.
  if (!in) return {built_in_eth0()};
  std::vector<net_interface> table;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    net_interface nif;
    // A line that does not parse is skipped, and like a comment line it is gone after the next
    // save.
    if (parse_net_interface(line, nif)) table.push_back(nif);
  }
  return table;
}

void save_table_locked(const std::vector<net_interface>& table) {
  std::string path = table_path();
  platform::make_parent_dirs(path);
  std::string tmp = path + ".new";
  {
    // The inner scope closes the stream, so the text is written out before the rename. A reader
    // then finds either the old table or the new one, not a half-written file.
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& nif : table) out << format_net_interface(nif) << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

// Changes one interface of the table when it exists.
template <typename F>
bool update_interface(const std::string& name, F change) {
  // Held from load to save, so two changes cannot overwrite each other. The change callback runs
  // under it and must not call functions that lock net_mutex.
  std::lock_guard<std::mutex> lock(net_mutex);
  auto table = load_table_locked();
  for (auto& nif : table) {
    if (nif.name != name) continue;
    change(nif);
    save_table_locked(table);
    return true;
  }
  return false;
}

std::string hex32(const std::string& v6) {
  in6_addr a;
  // Text that is not an IPv6 address becomes 32 zeros, which keeps the column width.
  if (::inet_pton(AF_INET6, v6.c_str(), &a) != 1) return std::string(32, '0');
  char text[33];
  // Writes two digits and a terminator that the next round overwrites; the last one lands at index
  // 32. "fe80::1" becomes fe80, 27 zeros and 1.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", a.s6_addr[i]);
  return text;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> w;
  std::string word;
  while (in >> word) w.push_back(word);
  return w;
}

// The "| grep PATTERN" and "| grep -v PATTERN" stages of a command line,
// applied line by line as grep would ("^" anchors at the line start).
std::string filter_pipeline(const std::string& command, const std::string& text) {
  // Each stage holds its invert flag and its pattern. Stages that are not grep are left out.
  std::vector<std::pair<bool, std::string>> stages;
  size_t bar = command.find('|');
  while (bar != std::string::npos) {
    size_t next = command.find('|', bar + 1);
    std::string stage = command.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
    auto w = words_of(stage);
    if (!w.empty() && w[0] == "grep") {
      bool invert = w.size() > 1 && w[1] == "-v";
      // The pattern is the rest of the stage; a quoted one may hold blanks.
      size_t at = stage.find(invert ? "-v" : "grep") + (invert ? 2 : 4);
      // Cut from the raw stage text and not from the split words, so blanks inside a quoted
      // pattern survive.
      std::string pattern = stage.substr(at);
      pattern.erase(0, pattern.find_first_not_of(" \t"));
      pattern.erase(pattern.find_last_not_of(" \t") + 1);
      // Removes one pair of matching quotes: 'ntpd' becomes ntpd.
      if (pattern.size() >= 2 && (pattern[0] == '\'' || pattern[0] == '"') && pattern.back() == pattern[0])
        pattern = pattern.substr(1, pattern.size() - 2);
      stages.push_back({invert, pattern});
    }
    bar = next;
  }
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    bool keep = true;
    for (const auto& [invert, pattern] : stages) {
      // For "^fe80" the first four characters of the line are compared with the pattern from its
      // second character on. Any other pattern is searched as plain text, without regular
      // expression syntax.
      bool hit = !pattern.empty() && pattern[0] == '^' ? line.compare(0, pattern.size() - 1, pattern, 1) == 0
                                                        : line.find(pattern) != std::string::npos;
      // A plain stage drops a line without a hit, an inverted one drops a line with a hit; a line
      // must pass all stages.
      if (hit == invert) keep = false;
    }
    if (keep) out += line + "\n";
  }
  return out;
}

// /proc/net/if_inet6: address, index, prefix length, scope, flags, name.
int proc_if_inet6(const std::string& command, std::string& out) {
  std::string text;
  int index = 1;
  for (const auto& nif : net_interfaces()) {
    // Raised before use, so the first interface gets index 2, as if loopback held 1. Interfaces
    // without an IPv6 address use up a number too.
    ++index;
    for (const auto& [address, prefix] : nif.ipv6) {
      char line[128];
      // The test is on the text, so a link-local address is recognised when written in lower case.
      int scope = address.compare(0, 4, "fe80") == 0 ? 0x20 : 0;
      std::snprintf(line, sizeof line, "%s %02x %02x %02x 80 %8s\n", hex32(address).c_str(), index, prefix, scope,
                    nif.name.c_str());
      text += line;
    }
  }
  out += filter_pipeline(command, text);
  return 0;
}

// /proc/net/ipv6_route: the default routes (::/0) of the emulated interfaces.
int proc_ipv6_route(const std::string& command, std::string& out) {
  std::string text;
  for (const auto& nif : net_interfaces()) {
    for (const auto& gw : nif.ipv6_gateways) {
      char line[200];
      // Destination and source are both zeros with length 00, which is ::/0; the gateway fills the
      // next-hop column as 32 hex digits.
      std::snprintf(line, sizeof line, "%s 00 %s 00 %s 00000400 00000001 00000000 00000003 %8s\n",
                    std::string(32, '0').c_str(), std::string(32, '0').c_str(), hex32(gw).c_str(), nif.name.c_str());
      text += line;
    }
  }
  out += filter_pipeline(command, text);
  return 0;
}

// ---- daemons ---------------------------------------------------------------

int next_pid = 300;
std::map<int, std::string>& processes() {
  static auto* p = new std::map<int, std::string>;
  return *p;
}

// Records the command line for ps and kill; no real process is started.
int start_process_locked(const std::string& command) {
  int pid = next_pid++;
  processes()[pid] = command;
  return pid;
}

std::map<std::string, dhcp_offer>& offers() {
  static auto* o = new std::map<std::string, dhcp_offer>;
  return *o;
}

dhcp_offer offer_for_locked(const std::string& ifname) {
  auto it = offers().find(ifname);
  // An offer set earlier, by set_dhcp_offer or "net lease", wins over the default.
  if (it != offers().end()) return it->second;
  // Each interface sits on its own emulated network.
  int net = ifname == "eth0" ? 1 : ifname == "wlan0" ? 20 : 30;
  std::string base = "192.168." + std::to_string(net) + ".";
  return dhcp_offer{base + "23", "255.255.255.0", base + "1", {base + "1"}};
}

// "udhcpc -i IF -s SCRIPT -p PIDFILE -x hostname:NAME &": the client starts,
// writes its pid file and gets a lease at once.
int udhcpc(const std::string& command, std::string& out) {
  auto w = words_of(command);
  std::string ifname, pidfile;
  // Stops one word early, so an option at the very end, with no value after it, is ignored.
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] == "-i") ifname = w[i + 1];
    if (w[i] == "-p") pidfile = w[i + 1];
  }
  net_interface nif;
  // Looked up before net_mutex is taken below, because find_net_interface locks it too.
  if (ifname.empty() || !find_net_interface(ifname, nif)) {
    out += "udhcpc: SIOCGIFINDEX: No such device\n";
    return 1;
  }
  dhcp_offer offer;
  int pid;
  {
    std::lock_guard<std::mutex> lock(net_mutex);
    std::string line = command;
    // The shell's trailing "&" is not part of the program's arguments, so it is cut before the
    // line is stored for ps.
    if (!line.empty() && line.back() == '&') line.pop_back();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    pid = start_process_locked(line);
    offer = offer_for_locked(ifname);
  }
  // A pid file is written only for an absolute path.
  if (!pidfile.empty() && pidfile[0] == '/') {
    std::string path = platform::box_path(pidfile);
    platform::make_parent_dirs(path);
    std::ofstream(path, std::ios::trunc) << pid << "\n";
  }
  // The lease shows up in the files alone; the interface keeps its address in the table until an
  // ifconfig command sets another.
  write_lease_files(ifname, offer);
  return 0;
}

int ntpd(const std::string& command, std::string&) {
  std::lock_guard<std::mutex> lock(net_mutex);
  // As in udhcpc, the line is stored without its "&" and trailing blanks. There is no pid file, so
  // the entry is found through ps.
  std::string line = command;
  if (!line.empty() && line.back() == '&') line.pop_back();
  while (!line.empty() && line.back() == ' ') line.pop_back();
  start_process_locked(line);
  return 0;
}

int kill_process(const std::string& command, std::string& out) {
  auto w = words_of(command);
  // In "kill -9 300" the pid is the third word. A missing or non-numeric one becomes 0 and is
  // reported as no such process.
  int pid = w.size() >= 3 ? std::atoi(w[2].c_str()) : 0;
  std::lock_guard<std::mutex> lock(net_mutex);
  if (pid > 0 && processes().erase(pid)) return 0;
  out += "kill: can't kill pid " + (w.size() >= 3 ? w[2] : std::string()) + ": No such process\n";
  return 1;
}

// busybox ps: "  PID USER       VSZ STAT COMMAND".
int ps(const std::string& command, std::string& out) {
  // The header passes through the grep stages as well, so "ps | grep 'ntpd'" returns matching
  // process rows without it.
  std::string text = "  PID USER       VSZ STAT COMMAND\n";
  {
    std::lock_guard<std::mutex> lock(net_mutex);
    for (const auto& [pid, line] : processes()) {
      char row[64];
      // The fixed buffer takes just the leading columns; the command line is appended afterwards
      // and can be of any length.
      std::snprintf(row, sizeof row, "%5d root      1364 S    ", pid);
      text += row + line + "\n";
    }
  }
  out += filter_pipeline(command, text);
  return 0;
}

// ---- wpa_cli -----------------------------------------------------------------

std::map<std::string, std::string>& wpa_answers() {
  static auto* a = new std::map<std::string, std::string>;
  return *a;
}

std::string canned_wpa(const std::string& sub, const net_interface& wlan) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", wlan.mac[0], wlan.mac[1], wlan.mac[2], wlan.mac[3],
                wlan.mac[4], wlan.mac[5]);
  if (sub == "status")
    return "bssid=00:11:22:33:44:55\nfreq=2437\nssid=office\nid=0\nmode=station\npairwise_cipher=CCMP\n"
           "group_cipher=CCMP\nkey_mgmt=WPA2-PSK\nwpa_state=COMPLETED\nip_address=" +
           (wlan.ipv4.empty() ? std::string("192.168.20.23") : wlan.ipv4) + "\naddress=" + mac + "\n";
  // The entries differ on purpose for a parser: the second name spells its non-ASCII bytes as
  // backslash escapes, the third is empty, and the fourth holds markup characters and quotes.
  if (sub == "scan_r")
    return "bssid / frequency / signal level / flags / ssid\n"
           "00:11:22:33:44:55\t2437\t-45\t[WPA2-PSK-CCMP][ESS]\toffice\n"
           "66:77:88:99:aa:bb\t5180\t-67\t[WPA2-PSK-CCMP][ESS]\tCaf\\xc3\\xa9 net\n"
           "0a:0b:0c:0d:0e:0f\t2412\t-80\t[ESS]\t\n"
           "12:34:56:78:9a:bc\t2462\t-71\t[WPA-PSK-TKIP][ESS]\t<lab & \"guests\">\n";
  if (sub == "bss")
    return "id=0\nbssid=00:11:22:33:44:55\nfreq=2437\nbeacon_int=100\ncapabilities=0x0411\nqual=0\nnoise=-89\n"
           "level=-45\ntsf=0000012345678901\nage=3\nssid=office\n";
  if (sub == "scan") return "OK\n";
  return "UNKNOWN COMMAND\n";
}

// "/usr/sbin/wpa_cli -iwlan0 <subcommand> [args]".
int wpa_cli(const std::string& command, std::string& out) {
  auto w = words_of(command);
  std::string ifname, sub;
  for (size_t i = 1; i < w.size(); ++i) {
    // The interface is taken from the attached form "-iwlan0"; a bare "-i" leaves it empty and the
    // call fails below. The first other word is the subcommand, and later arguments are ignored.
    if (w[i].compare(0, 2, "-i") == 0 && ifname.empty()) ifname = w[i].size() > 2 ? w[i].substr(2) : std::string();
    else if (sub.empty()) sub = w[i];
  }
  net_interface wlan;
  if (ifname.empty() || !find_net_interface(ifname, wlan)) {
    out += "Failed to connect to non-global ctrl_ifname: " + ifname + "  error: No such file or directory\n";
    return 255;
  }
  {
    std::lock_guard<std::mutex> lock(net_mutex);
    // Overrides are looked up by subcommand alone and win over the fixed answers, but the
    // interface must exist first.
    auto it = wpa_answers().find(sub);
    if (it != wpa_answers().end()) {
      out += it->second;
      return 0;
    }
  }
  out += canned_wpa(sub, wlan);
  return 0;
}

// "ifconfig IF ADDR netmask MASK", "ifconfig IF hw ether MAC" and
// "ifconfig IF add ADDR/LEN" change the emulated interface; every other form
// (and an alias such as eth0:0) is journaled only.
int ifconfig(const std::string& command, std::string&) {
  auto w = words_of(command);
  if (w.size() < 3) return 0;
  const std::string& name = w[1];
  if (w.size() == 5 && w[3] == "netmask" && is_quad(w[2]) && is_quad(w[4])) {
    update_interface(name, [&](net_interface& nif) {
      nif.ipv4 = w[2];
      nif.netmask = w[4];
      in_addr a, m;
      ::inet_pton(AF_INET, w[2].c_str(), &a);
      ::inet_pton(AF_INET, w[4].c_str(), &m);
      in_addr b;
      b.s_addr = a.s_addr | ~m.s_addr;
      char text[INET_ADDRSTRLEN];
      nif.broadcast = ::inet_ntop(AF_INET, &b, text, sizeof text);
    });
  } else if (w.size() == 5 && w[2] == "hw" && w[3] == "ether") {
    uint8_t mac[6];
    if (parse_mac(w[4], mac)) update_interface(name, [&](net_interface& nif) { std::copy(mac, mac + 6, nif.mac); });
  } else if (w.size() == 4 && w[2] == "add") {
    size_t slash = w[3].find('/');
    std::string address = w[3].substr(0, slash);
    // An address without a slash counts as a single host, length 128.
    int prefix = slash == std::string::npos ? 128 : std::atoi(w[3].c_str() + slash + 1);
    if (is_v6(address)) update_interface(name, [&](net_interface& nif) { nif.ipv6.push_back({address, prefix}); });
  }
  return 0;
}

// ---- control -----------------------------------------------------------------

std::string net_command(const std::string& args, bool& ok) {
  // As with the modem command, ok is written only on failure.
  auto w = words_of(args);
  if (w.empty()) {
    std::string list;
    for (const auto& nif : net_interfaces()) list += (list.empty() ? "" : "; ") + format_net_interface(nif);
    return list.empty() ? std::string("no interfaces") : list;
  }
  if (w[0] == "reset" && w.size() == 1) {
    reset_net_interfaces();
    return "interfaces reset";
  }
  if (w[0] == "del" && w.size() == 2) {
    // The lock covers load, change and save, which is why the _locked helpers are used here;
    // net_interfaces would lock a second time and deadlock.
    std::lock_guard<std::mutex> lock(net_mutex);
    auto table = load_table_locked();
    size_t before = table.size();
    table.erase(std::remove_if(table.begin(), table.end(), [&](const net_interface& n) { return n.name == w[1]; }),
                table.end());
    if (table.size() == before) {
      ok = false;
      return "no interface " + w[1];
    }
    save_table_locked(table);
    return "removed " + w[1];
  }
  if (w[0] == "set" && w.size() >= 2) {
    std::string line = args.substr(args.find(w[1]));
    std::lock_guard<std::mutex> lock(net_mutex);
    auto table = load_table_locked();
    net_interface changed;
    bool found = false;
    for (auto& nif : table) {
      if (nif.name != w[1]) continue;
      // The fields given replace those of the table (a list field as a
      // whole); the others stay.
      std::set<std::string> given;
      // Collects the keys the user typed, the part of each word before "=".
      for (size_t i = 2; i < w.size(); ++i) given.insert(w[i].substr(0, w[i].find('=')));
      std::string merged = nif.name;
      for (const auto& word : words_of(format_net_interface(nif)))
        if (word.find('=') != std::string::npos && !given.count(word.substr(0, word.find('=')))) merged += " " + word;
      merged += line.substr(w[1].size());
      // A bad field leaves found false; the typed line is then parsed alone below, fails on the
      // same field and produces the usage text.
      if (!parse_net_interface(merged, changed)) break;
      nif = changed;
      found = true;
    }
    if (!found) {
      if (!parse_net_interface(line, changed)) {
        ok = false;
        return "usage: net set <if> [mac=..] [ip=..] [netmask=..] [broadcast=..] [gateway=..] [link=0|1] "
               "[ipv6=addr/len] [gw6=addr]";
      }
      // An unknown name becomes a new interface that has just the given fields; the others keep
      // their defaults.
      table.push_back(changed);
    }
    save_table_locked(table);
    return format_net_interface(changed);
  }
  if (w[0] == "lease" && (w.size() == 5 || w.size() == 6)) {
    dhcp_offer offer{w[2], w[3], w[4], {}};
    if (w.size() == 6) {
      std::istringstream in(w[5]);
      std::string one;
      while (std::getline(in, one, ',')) offer.dns.push_back(one);
    }
    if (!is_quad(offer.ip) || !is_quad(offer.mask) || !is_quad(offer.router)) {
      ok = false;
      return "usage: net lease <if> <ip> <mask> <router> [dns,dns]";
    }
    // Kept for later udhcpc runs, while the files below make the lease visible at once, without a
    // client being started.
    set_dhcp_offer(w[1], offer);
    write_lease_files(w[1], offer);
    return "lease " + w[1] + " " + offer.ip;
  }
  ok = false;
  return "usage: net [set <if> key=value...|del <if>|reset|lease <if> <ip> <mask> <router> [dns,dns]]";
}

}  // namespace

bool parse_net_interface(const std::string& line, net_interface& out) {
  auto w = words_of(line);
  // Linux interface names hold at most 15 characters. A "=" in the first word means the name was
  // left out.
  if (w.empty() || w[0].size() > 15 || w[0].find('=') != std::string::npos) return false;
  // Filled locally and copied at the end, so a rejected line leaves out unchanged.
  net_interface nif;
  nif.name = w[0];
  for (size_t i = 1; i < w.size(); ++i) {
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) return false;
    std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
    if (key == "mac") {
      if (!parse_mac(value, nif.mac)) return false;
    } else if (key == "ip" || key == "netmask" || key == "broadcast" || key == "gateway") {
      // An empty value is accepted and clears the field, as in "net set eth0 gateway=".
      if (!value.empty() && !is_quad(value)) return false;
      (key == "ip" ? nif.ipv4 : key == "netmask" ? nif.netmask : key == "broadcast" ? nif.broadcast : nif.gateway) =
          value;
    } else if (key == "link") {
      if (value != "0" && value != "1") return false;
      nif.link = value == "1";
    } else if (key == "ipv6") {
      if (value.empty()) continue;
      size_t slash = value.find('/');
      // The prefix length is required here, unlike in the ifconfig command.
      if (slash == std::string::npos || !is_v6(value.substr(0, slash))) return false;
      int prefix = std::atoi(value.c_str() + slash + 1);
      if (prefix < 0 || prefix > 128) return false;
      nif.ipv6.push_back({value.substr(0, slash), prefix});
    } else if (key == "gw6") {
      if (value.empty()) continue;
      if (!is_v6(value)) return false;
      nif.ipv6_gateways.push_back(value);
    } else {
      // One unknown key rejects the whole line. A new field must be added both here and in
      // format_net_interface, or it is lost when the table is saved.
      return false;
    }
  }
  out = nif;
  return true;
}

// Writes the form that parse_net_interface reads, which the table file and the merging in "net
// set" depend on. Empty address fields are left out, while mac and link are always present.
std::string format_net_interface(const net_interface& nif) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", nif.mac[0], nif.mac[1], nif.mac[2], nif.mac[3],
                nif.mac[4], nif.mac[5]);
  std::string line = nif.name + " mac=" + mac;
  if (!nif.ipv4.empty()) line += " ip=" + nif.ipv4;
  if (!nif.netmask.empty()) line += " netmask=" + nif.netmask;
  if (!nif.broadcast.empty()) line += " broadcast=" + nif.broadcast;
  if (!nif.gateway.empty()) line += " gateway=" + nif.gateway;
  line += nif.link ? " link=1" : " link=0";
  for (const auto& [address, prefix] : nif.ipv6) line += " ipv6=" + address + "/" + std::to_string(prefix);
  for (const auto& gw : nif.ipv6_gateways) line += " gw6=" + gw;
  return line;
}

std::vector<net_interface> net_interfaces() {
  std::lock_guard<std::mutex> lock(net_mutex);
  return load_table_locked();
}

// Copies the first match into out and leaves it alone when there is none.
bool find_net_interface(const std::string& name, net_interface& out) {
  for (const auto& nif : net_interfaces()) {
    if (nif.name != name) continue;
    out = nif;
    return true;
  }
  return false;
}

void set_net_interfaces(const std::vector<net_interface>& table) {
  std::lock_guard<std::mutex> lock(net_mutex);
  save_table_locked(table);
}

void reset_net_interfaces() {
  std::lock_guard<std::mutex> lock(net_mutex);
  ::unlink(table_path().c_str());
  // Offers and wpa_cli overrides go with the table; the process list and lease files already
  // written stay.
  offers().clear();
  wpa_answers().clear();
}

void set_dhcp_offer(const std::string& ifname, const dhcp_offer& offer) {
  std::lock_guard<std::mutex> lock(net_mutex);
  offers()[ifname] = offer;
}

void write_lease_files(const std::string& ifname, const dhcp_offer& offer) {
  auto put = [&](const char* item, const std::string& text) {
    std::string path = platform::box_path("/tmp/" + ifname + "_dhcp_" + item);
    platform::make_parent_dirs(path);
    std::string tmp = path + ".new";
    { std::ofstream(tmp, std::ios::trunc) << text; }
    // The scope above has closed the stream, so a reader of the final name gets a complete file.
    std::rename(tmp.c_str(), path.c_str());
  };
  // One server per line. An empty list still writes an empty file, which replaces the servers of
  // an earlier lease.
  std::string dns;
  for (const auto& d : offer.dns) dns += d + "\n";
  put("mask", offer.mask + "\n");
  put("route", offer.router + "\n");
  put("dns", dns);
  // Written last, so once the new address can be read, mask, route and DNS already belong to the
  // same lease.
  put("ip", offer.ip + "\n");
}

void set_wpa_cli_answer(const std::string& subcommand, const std::string& text) {
  std::lock_guard<std::mutex> lock(net_mutex);
  // Empty text removes the override and brings the fixed answer back, so an empty answer cannot be
  // set.
  if (text.empty()) wpa_answers().erase(subcommand);
  else wpa_answers()[subcommand] = text;
}

std::vector<std::pair<int, std::string>> emulated_processes() {
  std::lock_guard<std::mutex> lock(net_mutex);
  // Returns a copy in pid order, which is also the order of starting.
  return {processes().begin(), processes().end()};
}

void clear_emulated_processes() {
  std::lock_guard<std::mutex> lock(net_mutex);
  processes().clear();
}

void install_net() {
  static std::once_flag once;
  // Later calls do nothing, so the rules and the control command are registered a single time per
  // process.
  std::call_once(once, [] {
    platform::add_command_rule("cat /proc/net/if_inet6", proc_if_inet6);
    platform::add_command_rule("cat /proc/net/ipv6_route", proc_ipv6_route);
    platform::add_command_rule("udhcpc", udhcpc);
    platform::add_command_rule("ntpd", ntpd);
    platform::add_command_rule("kill -9", kill_process);
    platform::add_command_rule("ps | grep 'ntpd'", ps);
    platform::add_command_rule("wpa_cli", wpa_cli);
    platform::add_command_rule("ifconfig", ifconfig);
    add_control_command("net", net_command);
  });
}

}  // namespace emu
