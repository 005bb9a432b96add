// Lease tracker and network apply.
#include "device/net/lease_tracker.h"

#include "core/client_text.h"
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/validate.h"
#include "device/net/if_queries.h"
#include "device/net/wifi_status.h"
#include "device/net/wired_network.h"
#include "device/panel/front_panel.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "servers/servers.h"

#include <atomic>
#include <list>
#include <mutex>
#include <sys/stat.h>

namespace {

// A lease file's one value without the line end the client script writes
// (or any other white space around it); "" when there is nothing else.
std::string lease_line(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

// The settings the tracker reads, copied under the configuration lock.
struct net_view {
  bool g4 = false, wifi = false, wifi_station = false, dhcp = false;
  uint32_t route_order = 0, g4_dns_order = 0;
  std::string gateway, dns0, dns1, g4_ifname, wifi_ifname;
  wifi_profile profile;
};

// Returns a copy, so the configuration lock is already released when the caller starts running
// commands and writing files.
net_view current_view() {
  config_lock lock(config_mutex());
  const box_config& b = box_cfg();
  net_view v;
  v.g4 = b.g4_dev_exist && b.g4_enable;
  v.wifi = b.wifi_dev_exist && b.wifi_enable;
  v.wifi_station = v.wifi && !b.wifi_ap_mode;
  v.dhcp = b.dhcp_enable != 0;
  v.route_order = b.route_order;
  v.g4_dns_order = b.g4_dns_order;
  v.gateway = b.gateway;
  v.dns0 = b.dns0;
  v.dns1 = b.dns1;
  // An empty configured name falls back on the usual one, so later steps have a name to put into a
  // command.
  v.g4_ifname = b.g4_ifname.empty() ? std::string("usb0") : b.g4_ifname;
  v.wifi_ifname = b.wifi_ifname.empty() ? std::string("wlan0") : b.wifi_ifname;
  // Three profiles exist; an index of 3 or more selects profile 0 and does not read past the
  // array.
  v.profile = b.wifi_profiles[b.wifi_index < 3 ? b.wifi_index : 0];
  return v;
}

// Holds the three leases and the chosen gateway. The index is fixed throughout: 0 is usb0, 1 is
// wlan0, 2 is eth0. apply() keeps mutex_ for its whole run, commands included, so a getter that
// needs a lease may wait for a poll to finish.
class net_manager {
 public:
  net_manager() {
    leases_[0].init("usb0");
    leases_[1].init("wlan0");
    leases_[2].init("eth0");
  }

  void apply() {
    std::lock_guard<std::mutex> lock(mutex_);
    net_view v = current_view();
    bool changed = false;
    if (v.g4) changed = leases_[0].refresh();
    // refresh() stands before the assignment and is not joined to changed with ||, because every
    // enabled interface must be read even when an earlier one has already changed.
    if (v.wifi && leases_[1].refresh()) changed = true;
    if (v.dhcp && leases_[2].refresh()) changed = true;
    // Without a change, the exchange both tests and clears the request. With a change it is not
    // evaluated, so the next line clears the flag. Either way this happens before the work, and a
    // request that arrives during it is kept for the next poll.
    if (!changed && !force_.exchange(false)) return;
    force_ = false;
    write_resolv_conf(v);
    set_default_gateway(v);
    set_wlan_subnet_route(v);
    rebind_discover();
  }

  // Only sets an atomic flag, so the caller does not wait for a poll in progress; the work happens
  // in the next apply().
  void request() { force_ = true; }

  std::string default_gateway() {
    {
      // The inner block releases mutex_ before the configuration is read. A gateway chosen by
      // apply() wins over the static settings below.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!gateway_.empty()) return gateway_;
    }
    // A static wired address never changes after bring-up, so no poll has
    // chosen a route yet: the one bring-up gave eth0 is the default.
    net_view v = current_view();
    if (v.dhcp) return "";
    std::string g = v.gateway == "0.0.0.0" ? wired_guessed_gateway() : v.gateway;
    return is_ipv4(g) && g != "0.0.0.0" ? g : "";
  }

  // Copies of a lease item's content with its first "\n" removed.
  std::string lease_value(int which, dhcp_lease::item dhcp_lease::*item) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_line((leases_[which].*item).content);
  }

  std::string wifi_value(dhcp_lease::item dhcp_lease::*item, std::string wifi_profile::*field) {
    const box_config& b = box_cfg();
    if (!b.wifi_dev_exist || !b.wifi_enable) return "0.0.0.0";
    net_view v = current_view();
    if (v.profile.dhcp_enable) return lease_value(1, item);
    return v.profile.*field;
  }

  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // init() empties the stored contents, so the next refresh() takes whatever the files hold as
    // new. Passing an item's own ifname works because assigning a string to itself leaves it
    // unchanged.
    for (auto& l : leases_) l.init(l.ifname);
    gateway_.clear();
    force_ = false;
  }

 private:
  void write_resolv_conf(const net_view& v) {
    const dhcp_lease& g4 = leases_[0];
    const dhcp_lease& wifi = leases_[1];
    // An interface that is switched off adds nothing, although its lease may still hold text from
    // before.
    std::string g4_dns = v.g4 ? g4.dns.content : std::string();
    std::string g4_router = v.g4 ? g4.route.content : std::string();
    std::string wifi_dns = v.wifi ? wifi.dns.content : std::string();
    // The lease texts are joined raw and rely on their own line ends to keep entries apart; the
    // static servers get theirs here.
    std::string wired = v.dhcp ? leases_[2].dns.content : v.dns0 + "\n" + v.dns1 + "\n";
    std::string list;
    // The order matters because a resolver normally tries the servers in file order. Orders 1 and
    // 3 put the wired servers first, 2 and the default put 4G first. Orders 2 and 3 also list the
    // 4G router as a name server.
    switch (v.g4_dns_order) {
      case 1: list = wired + g4_dns + wifi_dns; break;
      case 2: list = g4_dns + g4_router + wifi_dns + wired; break;
      case 3: list = wired + g4_dns + g4_router + wifi_dns; break;
      default: list = g4_dns + wifi_dns + wired; break;
    }
    std::list<std::string> lines;
    split_lines(list.data(), list.size(), lines);
    write_resolv_conf_file({lines.begin(), lines.end()});
  }

  void set_default_gateway(const net_view& v) {
    std::string gateway, ifname;
    auto usable = [](const std::string& g) { return !g.empty() && g != "0.0.0.0" && is_ipv4(g); };
    if (v.g4 && v.route_order >= 2) {
      std::string g = lease_line(leases_[0].route.content);
      if (usable(g)) gateway = g, ifname = v.g4_ifname;
    }
    if (gateway.empty() && v.wifi_station && v.route_order != 0) {
      std::string g = v.profile.dhcp_enable ? lease_line(leases_[1].route.content) : v.profile.gateway;
      if (usable(g)) gateway = g, ifname = v.wifi_ifname;
    }
    if (gateway.empty()) {
      std::string g = v.dhcp ? lease_line(leases_[2].route.content) : v.gateway;
      // An unset static gateway falls back on the one guessed at bring-up.
      if (!v.dhcp && g == "0.0.0.0") g = wired_guessed_gateway();
      if (usable(g)) gateway = g, ifname = "eth0";
    }
    // Leaves before anything is deleted, so the present route and gateway_ survive when no
    // candidate is usable.
    if (gateway.empty() || !is_interface_name(ifname)) return;
    // The old defaults are removed before the new one is added; otherwise they would stay in the
    // table beside it.
    platform::run_command("route del default gw 0.0.0.0 dev eth0");
    platform::run_command("route del default gw 0.0.0.0 dev usb0");
    platform::run_command("route del default gw 0.0.0.0 dev wlan0");
    std::string command = "route add default gw " + gateway + " dev " + ifname;
    log_info("%s", command.c_str());
    platform::run_command(command);
    gateway_ = gateway;
  }

  void set_wlan_subnet_route(const net_view& v) {
    if (!v.wifi_station) return;
    std::string ssid;
    if (!wifi_is_connected(ssid)) return;
    std::string ip = v.profile.dhcp_enable ? lease_line(leases_[1].ip.content) : v.profile.ip;
    std::string mask = v.profile.dhcp_enable ? lease_line(leases_[1].mask.content) : v.profile.netmask;
    // Checked before use, as both texts go into a command line and the mask is used to compute the
    // network.
    if (!is_ipv4(ip) || !is_netmask(mask)) return;
    std::string net = u32_to_ipv4(ipv4_to_u32(ip) & ipv4_to_u32(mask));
    std::string tail = " -net " + net + " netmask " + mask + " dev wlan0 metric 0";
    log_info("%s", ("route del" + tail).c_str());
    // Deleting the same route first keeps repeated applies from adding it twice.
    platform::run_command("route del" + tail);
    log_info("%s", ("route add" + tail).c_str());
    platform::run_command("route add" + tail);
  }

  std::mutex mutex_;  // leases and gateway: written by the timer thread, read by the getters
  dhcp_lease leases_[3];
  std::string gateway_;
  // Set by request() without mutex_, hence atomic.
  std::atomic<bool> force_{false};
};

net_manager& manager() {
  // Built at the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static net_manager m;
  return m;
}

}  // namespace

// Sets the four paths, such as /tmp/usb0_dhcp_ip, and empties the contents.
void dhcp_lease::init(const std::string& name) {
  ifname = name;
  std::string base = "/tmp/" + name + "_dhcp_";
  ip = {base + "ip", {}};
  mask = {base + "mask", {}};
  route = {base + "route", {}};
  dns = {base + "dns", {}};
}

bool dhcp_lease::refresh() {
  // The files are a few bytes each: reading them every poll sees a rewrite
  // within the same second, and a new router or name server that comes
  // without a new address.
  std::string ip_path = platform::box_path(ip.path);
  struct stat st;
  if (::stat(ip_path.c_str(), &st) != 0) {
    // Forgetting the address makes the same one count as new when the file comes back, so it is
    // put onto the interface again.
    ip.content.clear();
    return false;
  }
  bool changed = false;
  bool address_changed = false;
  // All four files are compared as raw text, and the loop goes on after a difference so that every
  // stored content is up to date.
  for (item* it : {&ip, &mask, &route, &dns}) {
    std::string text = read_whole_file(platform::box_path(it->path));
    if (text == it->content) continue;
    it->content = text;
    changed = true;
    if (it == &ip || it == &mask) address_changed = true;
  }
  // A new router or name server alone is reported to the caller but does not run ifconfig again.
  if (!address_changed) return changed;
  std::string a = lease_line(ip.content);
  std::string m = lease_line(mask.content);
  // The file texts become part of a command, so they must first pass the address, netmask and name
  // checks. If they fail, the interface is left alone but the change is still reported.
  if (!a.empty() && !m.empty() && is_ipv4(a) && is_netmask(m) && is_interface_name(ifname)) {
    std::string command = "ifconfig " + ifname + " " + a + " netmask " + m;
    log_info("%s", command.c_str());
    platform::run_command(command);
    if (ifname == "eth0") oled_set_lan(a.c_str(), m, lease_line(route.content));
  }
  return true;
}

void write_resolv_conf_file(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!is_ip_address(line)) {
      log_error("resolver entry \"%s\" is not an address, left out", client_text_for_log(line).c_str());
      continue;
    }
    text += "nameserver " + line + "\n";
    log_info("nameserver %s", line.c_str());  // the log keeps one line per message
  }
  std::string path = platform::box_path("/etc/resolv.conf");
  platform::make_parent_dirs(path);
  write_file_atomic(path, text, 0644);
}

void network_apply() { manager().apply(); }
void request_network_apply() { manager().request(); }
std::string get_default_gateway() { return manager().default_gateway(); }
std::string get_g4_lease_ip() { return manager().lease_value(0, &dhcp_lease::ip); }
std::string get_g4_lease_gateway() { return manager().lease_value(0, &dhcp_lease::route); }
std::string get_wifi_ip() { return manager().wifi_value(&dhcp_lease::ip, &wifi_profile::ip); }
std::string get_wifi_netmask() { return manager().wifi_value(&dhcp_lease::mask, &wifi_profile::netmask); }
std::string get_wifi_gateway() { return manager().wifi_value(&dhcp_lease::route, &wifi_profile::gateway); }

std::string get_eth0_gateway() {
  if (box_cfg().dhcp_enable) {
    std::string g = lease_line(read_whole_file(platform::box_path("/tmp/eth0_dhcp_route")));
    return g.empty() ? std::string("0.0.0.0") : g;
  }
  return config_text(box_cfg().gateway);
}

void reset_lease_tracker() { manager().reset(); }
