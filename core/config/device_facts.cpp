// Built-in answers about the machine, replaceable by the device layer.
#include "core/config/device_facts.h"

#include "core/config/box_config.h"
#include "core/config/config_lock.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/text_util.h"
#include "platform/paths.h"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool query_if_mac_text(const std::string& ifname, std::string& mac_text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("%s: Get Local MAC Fail!(socket)", ifname.c_str());
    return false;
  }
  ifreq req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  int rc = ::ioctl(fd, SIOCGIFHWADDR, &req);
  ::close(fd);
  if (rc < 0) {
    log_error("%s: Get Local MAC Fail!(ioctl)", ifname.c_str());
    return false;
  }
  mac_text = mac_to_text(reinterpret_cast<const uint8_t*>(req.ifr_hwaddr.sa_data));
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
    std::string lease = read_whole_file(platform::box_path("/tmp/eth0_dhcp_ip"));
    if (!lease.empty()) {
      size_t cr = lease.find('\r');
      if (cr != std::string::npos) lease.erase(cr, 1);
      size_t lf = lease.find('\n');
      if (lf != std::string::npos) lease.erase(lf, 1);
      return lease;
    }
  }
  return config_text(box_cfg().ip);
}

std::string get_mdns_name() { return sanitize_hostname(config_text(box_cfg().hostname)) + ".local"; }
