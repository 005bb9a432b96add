// Hands the configuration core the device layer's answers about interfaces.
#include "core/config/device_facts.h"
#include "device/device_services.h"
#include "device/net/if_queries.h"
#include "device/net/wifi_status.h"

void install_device_facts() {
  config_device_facts f;
  f.get_if_mac_text = get_if_mac_text;
  f.get_ipv6_addresses = get_ipv6_addresses;
  f.get_ipv6_gateways = get_ipv6_gateways;
  install_config_device_facts(f);
}
