// Built-in answers about the machine, replaceable by the device layer.
#include "core/config/device_facts.h"

#include "core/config/box_config.h"
#include "core/config/config_lock.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/text_util.h"
#include "platform/net_interfaces.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// Through the platform's interface seam: in host mode the emulated board's
// interfaces, so the machine's own Wi-Fi card never becomes the box's.
bool query_if_mac_text(const std::string& ifname, std::string& mac_text) {
  uint8_t mac[6];
  platform::if_query rc = platform::if_hw_address(ifname, mac);
  if (rc == platform::if_query::no_socket) log_error("%s: Get Local MAC Fail!(socket)", ifname.c_str());
  if (rc == platform::if_query::failed) log_error("%s: Get Local MAC Fail!(ioctl)", ifname.c_str());
  if (rc != platform::if_query::ok) return false;
  mac_text = mac_to_text(mac);
  return true;
}

config_device_facts built_in() {
  config_device_facts f;
  f.read_device_id = [](uint8_t*) { return false; };
  f.get_if_mac_text = query_if_mac_text;
  f.get_ipv6_addresses = [](std::vector<ipv6_address_entry>&, const std::string&) {};
  f.get_ipv6_gateways = [](std::vector<std::string>&, const std::string&) {};
  return f;
}

std::mutex facts_mutex;
config_device_facts& facts() {
  static config_device_facts f = built_in();
  return f;
}

}  // namespace

void install_config_device_facts(const config_device_facts& given) {
  std::lock_guard<std::mutex> lock(facts_mutex);
  config_device_facts& f = facts();
  if (given.read_device_id) f.read_device_id = given.read_device_id;
  if (given.get_if_mac_text) f.get_if_mac_text = given.get_if_mac_text;
  if (given.get_ipv6_addresses) f.get_ipv6_addresses = given.get_ipv6_addresses;
  if (given.get_ipv6_gateways) f.get_ipv6_gateways = given.get_ipv6_gateways;
}

void reset_config_device_facts() {
  std::lock_guard<std::mutex> lock(facts_mutex);
  facts() = built_in();
}

// Installed once at start-up before any reader runs; read without the lock.
const config_device_facts& device_facts() { return facts(); }

int g4_device_exists() {
  int fd = ::open(platform::box_path("/dev/ttyUSB0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

std::string get_eth0_ip() {
  if (box_cfg().dhcp_enable) {
    // The client script writes the address with a line end; a file with
    // nothing but white space is no lease.
    std::string lease = read_whole_file(platform::box_path("/tmp/eth0_dhcp_ip"));
    const char* blanks = " \t\r\n";
    size_t first = lease.find_first_not_of(blanks);
    if (first != std::string::npos) return lease.substr(first, lease.find_last_not_of(blanks) + 1 - first);
  }
  return config_text(box_cfg().ip);
}

std::string get_mdns_name() { return sanitize_hostname(config_text(box_cfg().hostname)) + ".local"; }
