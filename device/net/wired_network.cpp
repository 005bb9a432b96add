// Wired interface bring-up and DHCP client control.
//
// Every value that reaches a command line comes from box.ini or the web and
// is checked first (address, netmask, MAC, interface name); a value that does
// not pass is logged and its command is not run.
#include "device/net/wired_network.h"

#include "core/client_text.h"
#include "core/config/config_lock.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/text_util.h"
#include "core/validate.h"
#include "device/net/if_queries.h"
#include "device/panel/front_panel.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <strings.h>

namespace {

// Brings an interface up by composing ifconfig, route and udhcpc command lines and running them
// one after another. start_network drives the sequence for eth0: MAC, address and alias first,
// then the default route, which needs the address in place, then IPv6, the resolver file and the
// DHCP client. Each client is tied to its interface by a pid file, which stop_udhcpc reads back to
// end it. The state kept here between calls is the gateway guessed for eth0, read and written
// under the mutex below.
std::mutex guess_mutex;
std::string guessed_gateway;  // under guess_mutex

int run_logged(const std::string& command) {
  log_info("%s", command.c_str());
  return platform::run_command(command);
}

void refuse(const char* what, const std::string& value, const std::string& ifname) {
  log_error("%s: %s \"%s\" is not valid, not applied", ifname.c_str(), what, client_text_for_log(value).c_str());
}

}  // namespace

bool is_ip_address(const std::string& text) {
  in_addr a4;
  in6_addr a6;
  return ::inet_pton(AF_INET, text.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

bool is_interface_name(const std::string& text) {
  // Linux limits an interface name to 15 characters plus the terminator. The allowed characters
  // hold no space, quote or shell operator, so the name stays one word on a command line; ':'
  // admits alias names such as "eth0:0".
  if (text.empty() || text.size() > 15) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string ip_to_gateway_text(uint32_t n) {
  char text[20];
  std::snprintf(text, sizeof text, "%d.%d.%d.1", int(n & 255), int((n >> 8) & 255), int((n >> 16) & 255));
  return text;
}

std::string ip_to_text(uint32_t n) {
  char text[20];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(n & 255), int((n >> 8) & 255), int((n >> 16) & 255),
                int(n >> 24));
  return text;
}

std::string guess_gateway(const std::string& ifname) {
  uint64_t address = 0;
  if (!get_if_ipv4(address, ifname)) return "0.0.0.0";
  return ip_to_gateway_text(uint32_t(address));
}

std::string wired_guessed_gateway() {
  std::lock_guard<std::mutex> lock(guess_mutex);
  return guessed_gateway;
}

void clear_wired_guessed_gateway() {
  std::lock_guard<std::mutex> lock(guess_mutex);
  guessed_gateway.clear();
}

void set_mac_address(const std::string& mac, const std::string& ifname) {
  // All zeros stands for "no MAC configured" and leaves the interface's own address alone.
  if (mac == "00:00:00:00:00:00") return;
  if (!is_mac_text(mac) || !is_interface_name(ifname)) {
    refuse("MAC", mac, ifname);
    return;
  }
  uint8_t current[6];
  if (get_if_mac(current, ifname)) {
    std::string now = mac_to_text(current);
    // The comparison ignores case, so an address that differs only in its hex letters does not
    // cause another change.
    if (::strcasecmp(now.c_str(), mac.c_str()) == 0) return;
    log_info("%s:%s->%s", ifname.c_str(), now.c_str(), mac.c_str());
  }
  run_logged("ifconfig " + ifname + " hw ether " + mac);
  platform::run_command("ifconfig " + ifname + " up");
  platform::clock().sleep_us(3000);
}

int add_default_route(const std::string& gateway, const std::string& ifname) {
  if (!is_ipv4(gateway) || !is_interface_name(ifname)) {
    refuse("gateway", gateway, ifname);
    return -1;
  }
  return run_logged("route add default gw " + gateway + " dev " + ifname);
}

int add_default_route_if_set(const std::string& gateway, const std::string& ifname) {
  // "No gateway" counts as success, unlike the -1 that add_default_route returns for a refused
  // value.
  if (gateway == "0.0.0.0") return 0;
  return add_default_route(gateway, ifname);
}

void set_default_route(const wired_settings& s, const std::string& ifname) {
  if (!is_interface_name(ifname)) return;
  // The old default route goes first so that the new one does not compete with it. The result is
  // ignored, since there may be none to delete.
  run_logged("route del default gw 0.0.0.0 dev " + ifname);
  // eth1 is left without a default route; only the deletion above applies to it.
  if (ifname == "eth1") return;
  std::string gateway = s.gateway;
  if (gateway == "0.0.0.0") {
    // The guess serves the routes of this run only; box.ini keeps "0.0.0.0".
    gateway = guess_gateway(ifname);
    if (ifname == "eth0") {
      std::lock_guard<std::mutex> lock(guess_mutex);
      guessed_gateway = gateway == "0.0.0.0" ? std::string() : gateway;
    }
  }
  if (gateway == "0.0.0.0") {
    // Without an address there is nothing to guess from. This host route covers only the limited
    // broadcast address, so broadcasts still have an interface to leave by.
    run_logged("route add -net 255.255.255.255 netmask 255.255.255.255 dev " + ifname + " metric 1");
    return;
  }
  if (!is_ipv4(gateway)) {
    refuse("gateway", gateway, ifname);
    return;
  }
  if (run_logged("route add default gw " + gateway + " dev " + ifname) != 0) {
    std::string guess = guess_gateway(ifname);
    if (guess != "0.0.0.0") run_logged("route add default gw " + guess + " dev " + ifname);
  }
}

void apply_static_ipv4(const wired_settings& s, const std::string& ifname) {
  if (!is_interface_name(ifname)) return;
  set_mac_address(s.mac, ifname);
  if (is_ipv4(s.ip) && is_netmask(s.netmask)) run_logged("ifconfig " + ifname + " " + s.ip + " netmask " + s.netmask);
  else refuse("address", s.ip + "/" + s.netmask, ifname);
  // An alias equal to the main address is skipped, as it would configure the same address twice.
  if (s.additional_enable && s.additional_ip != "0.0.0.0" && s.additional_ip != s.ip) {
    if (is_ipv4(s.additional_ip) && is_netmask(s.additional_mask))
      run_logged("ifconfig " + ifname + ":0 " + s.additional_ip + " netmask " + s.additional_mask);
    else refuse("second address", s.additional_ip + "/" + s.additional_mask, ifname);
  }
  oled_set_lan(s.ip.c_str(), s.netmask, s.gateway);
  // Must follow the ifconfig commands: the gateway has to lie in a connected subnet, and
  // guess_gateway reads the address now on the interface.
  set_default_route(s, ifname);
}

void apply_static_ipv6(const wired_settings& s, const std::string& ifname) {
  if (!is_interface_name(ifname)) return;
  in6_addr a;
  if (::inet_pton(AF_INET6, s.ipv6.c_str(), &a) == 1 && s.ipv6_prefix_len <= 128)
    run_logged("ifconfig " + ifname + " add " + s.ipv6 + "/" + std::to_string(s.ipv6_prefix_len));
  else refuse("IPv6 address", s.ipv6 + "/" + std::to_string(s.ipv6_prefix_len), ifname);
  if (::inet_pton(AF_INET6, s.ipv6_gateway.c_str(), &a) == 1)
    run_logged("route -A inet6 add default gw " + s.ipv6_gateway + " dev " + ifname);
  else refuse("IPv6 gateway", s.ipv6_gateway, ifname);
}

void apply_ipv6_if_static(const wired_settings& s, const std::string& ifname) {
  if (s.ipv6_mode == 2) apply_static_ipv6(s, ifname);
}

int start_udhcpc(const std::string& ifname) {
  if (!is_interface_name(ifname)) return -1;
  // The name the DHCP server is told is the sanitised host name: letters,
  // digits and '-' only.
  std::string host = sanitize_hostname(config_text(box_cfg().hostname));
  // The -p file name must match the one read_udhcpc_pid builds, or stop_udhcpc cannot find the
  // client.
  std::string command = "udhcpc -i " + ifname + " -s /tmp/udhcpc.script -p /tmp/pid_" + ifname;
  if (!host.empty()) command += " -x hostname:" + host;
  // The "&" returns control at once, so the result says nothing about whether a lease was
  // obtained.
  return run_logged(command + " &");
}

int read_udhcpc_pid(const std::string& ifname) {
  std::string text = read_whole_file(platform::box_path("/tmp/pid_" + ifname));
  if (text.size() > 32) text.resize(32);
  return std::atoi(text.c_str());
}

void stop_udhcpc(const std::string& ifname) {
  int pid = read_udhcpc_pid(ifname);
  // An empty or non-numeric pid file reads as 0. The test matters because kill treats 0 and
  // negative numbers as process groups, not as one process.
  if (pid > 0) run_logged("kill -9 " + std::to_string(pid));
}

void write_static_resolv_conf(const std::string& dns0, const std::string& dns1) {
  if (dns0.empty()) return;
  // One bad address rejects the pair, so the file is never written with only half of the settings.
  if (!is_ip_address(dns0) || (!dns1.empty() && !is_ip_address(dns1))) {
    log_error("resolver addresses \"%s\" \"%s\" are not valid, /etc/resolv.conf kept",
              client_text_for_log(dns0).c_str(), client_text_for_log(dns1).c_str());
    return;
  }
  std::string text = "nameserver " + dns0 + "\n";
  log_info("nameserver %s", dns0.c_str());
  if (!dns1.empty()) {
    text += "nameserver " + dns1 + "\n";
    log_info("nameserver %s", dns1.c_str());
  }
  std::string path = platform::box_path("/etc/resolv.conf");
  platform::make_parent_dirs(path);
  write_file_atomic(path, text, 0644);
}

void start_network() {
  wired_settings s = config_wired_settings();
  // The static address is applied even when dhcp_enable is set, so eth0 has one while the client
  // is still waiting for a lease. The client starts last so that these steps do not run over its
  // result.
  apply_static_ipv4(s, "eth0");
  if (s.ipv6_mode == 2) apply_static_ipv6(s, "eth0");
  write_static_resolv_conf(config_text(box_cfg().dns0), config_text(box_cfg().dns1));
  if (s.dhcp_enable) start_udhcpc("eth0");
}
