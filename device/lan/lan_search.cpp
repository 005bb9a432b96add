// LAN-search datagrams: the reply, and the checks and store of a set-address
// command.
#include "device/lan/lan_search.h"
#include "device/lan/restart_pacer.h"

#include "core/config/config.h"
#include "core/config/config_io.h"
#include "core/config/config_lock.h"
#include "core/log.h"
#include "core/reboot.h"
#include "device/net/if_queries.h"

#include <cstdio>
#include <memory>
#include <cstring>

namespace {

// Turns one received datagram into an outcome, without touching a socket. handle_lan_search reads
// the command word: a search gets a reply built from a copy of the configuration, and a
// set-address command goes to set_address. There the sender must first name this box's current
// identity; then the new values are compared, checked, stored, saved and, through the caller's
// actions, applied. If the save fails, the old address is put back.
bool is_contiguous_mask(uint32_t m) { return m != 0 && ((~m + 1) & ~m) == 0; }

// Not 0.0.0.0/8, loopback, multicast or the reserved and broadcast range.
bool is_unicast(uint32_t a) {
  uint32_t first = a >> 24;
  return first != 0 && first != 127 && first < 224;
}

// A host of its subnet: not the subnet's own address nor its broadcast
// address (a /31 or /32 has neither).
bool is_subnet_host(uint32_t a, uint32_t m) {
  if (~m <= 1) return true;
  uint32_t host = a & ~m;
  return host != 0 && host != ~m;
}

}  // namespace

// Built byte by byte, so neither the CPU's byte order nor the buffer's alignment matters: 64 00 00
// 00 in hex gives 100, the search command. Four readable bytes are required.
uint32_t lan_search_u32(const uint8_t* at) {
  return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

void lan_search_put_u32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

lan_search_identity current_lan_search_identity() {
  const box_config& b = box_cfg();
  lan_search_identity id;
  id.device_number = b.device_number;
  id.http_port = b.http_port;
  id.rtsp_port = b.rtsp_port;
  // Held until the return, so ip, netmask and gateway are not copied halfway through set_address's
  // store.
  config_lock lock(config_mutex());
  id.ip = b.ip;
  id.netmask = b.netmask;
  id.gateway = b.gateway;
  id.mac = b.mac;
  id.host_name = b.hostname;
  return id;
}

bool parse_mac_bytes(const std::string& text, uint8_t out[6]) {
  // Parsed into a local array, so out keeps its bytes on failure; the zeros in
  // build_lan_search_reply depend on that.
  unsigned char m[6];
  if (std::sscanf(text.c_str(), "%hhX:%hhX:%hhX:%hhX:%hhX:%hhX", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
    return false;
  std::memcpy(out, m, 6);
  return true;
}

lan_search_packet build_lan_search_reply(const lan_search_identity& id) {
  namespace at = lan_search_offset;
  lan_search_packet p{};
  lan_search_put_u32(&p[at::command], lan_search_reply);
  lan_search_put_u32(&p[at::device_number], id.device_number);
  lan_search_put_u32(&p[at::marker], lan_search_marker);
  lan_search_put_u32(&p[at::ip], ipv4_to_u32(id.ip));
  lan_search_put_u32(&p[at::netmask], ipv4_to_u32(id.netmask));
  lan_search_put_u32(&p[at::gateway], ipv4_to_u32(id.gateway));
  lan_search_put_u32(&p[at::http_port], id.http_port);
  lan_search_put_u32(&p[at::rtsp_port], id.rtsp_port);
  uint8_t mac[6] = {};
  parse_mac_bytes(id.mac, mac);  // a MAC text that does not parse reports zeros
  std::memcpy(&p[at::mac], mac, 6);
  // Cut at 127 bytes: 56 + 127 is 183, so the last of the 184 bytes stays 0 and ends the text.
  size_t n = id.host_name.size() < lan_search_host_name_max ? id.host_name.size() : lan_search_host_name_max;
  std::memcpy(&p[at::host_name], id.host_name.data(), n);
  return p;
}

const char* check_new_wired_address(uint32_t ip, uint32_t netmask, uint32_t gateway) {
  if (!is_contiguous_mask(netmask)) return "netmask";
  if (!is_unicast(ip) || !is_subnet_host(ip, netmask)) return "address";
  if (gateway == 0) return nullptr;
  if (!is_unicast(gateway) || !is_subnet_host(gateway, netmask) || gateway == ip ||
      (gateway & netmask) != (ip & netmask))
    return "gateway";
  return nullptr;
}

lan_search_actions default_lan_search_actions() {
  // Shared by apply and tick, so the restart that one requests is the one the other runs; it lives
  // as long as a copy of either.
  auto pacer = std::make_shared<restart_pacer>([] { reboot_system(); });
  lan_search_actions a;
  a.save = [] { return config_save(); };
  a.apply = [pacer] { pacer->request(); };
  a.tick = [pacer] { pacer->tick(); };
  return a;
}

namespace {

lan_search_outcome set_address(const uint8_t* p, const lan_search_actions& actions) {
  namespace at = lan_search_offset;
  lan_search_identity id = current_lan_search_identity();
  uint8_t mac[6];
  // A box whose MAC text does not parse matches no command.
  if (!parse_mac_bytes(id.mac, mac)) return lan_search_outcome::ignored;
  if (lan_search_u32(p + at::device_number) != id.device_number || lan_search_u32(p + at::ip) != ipv4_to_u32(id.ip) ||
      lan_search_u32(p + at::netmask) != ipv4_to_u32(id.netmask) || std::memcmp(p + at::mac, mac, 6) != 0)
    return lan_search_outcome::ignored;

  uint32_t ip = lan_search_u32(p + at::new_ip);
  uint32_t netmask = lan_search_u32(p + at::new_netmask);
  uint32_t gateway = lan_search_u32(p + at::new_gateway);
  std::string ip_text = u32_to_ipv4(ip), mask_text = u32_to_ipv4(netmask), gw_text = u32_to_ipv4(gateway);
  // Compared as numbers: box.ini may spell the same settings another way (no
  // gateway as an empty text, leading zeros), which is still no change.
  if (ip == ipv4_to_u32(id.ip) && netmask == ipv4_to_u32(id.netmask) && gateway == ipv4_to_u32(id.gateway))
    return lan_search_outcome::unchanged;
  // Checked only after the comparison above, so repeating the present settings answers unchanged,
  // with no save or reboot, even if they would not pass here.
  if (const char* wrong = check_new_wired_address(ip, netmask, gateway)) {
    log_info("lan search: new ip:%s mask:%s gw:%s refused (%s)", ip_text.c_str(), mask_text.c_str(), gw_text.c_str(),
             wrong);
    return lan_search_outcome::refused;
  }

  log_info("new ip:%s mask:%s gw:%s", ip_text.c_str(), mask_text.c_str(), gw_text.c_str());
  box_config& b = box_cfg();
  {
    config_lock lock(config_mutex());
    config_store_text(b.ip, ip_text);
    config_store_text(b.netmask, mask_text);
    config_store_text(b.gateway, gw_text);
  }
  // Runs with the lock released. An empty save function counts as success.
  if (actions.save && !actions.save()) {
    // The box keeps the address it has on disk rather than run on one that
    // would be lost at the next start.
    config_lock lock(config_mutex());
    // id was copied before the store, so it still holds the old texts in their own spelling.
    config_store_text(b.ip, id.ip);
    config_store_text(b.netmask, id.netmask);
    config_store_text(b.gateway, id.gateway);
    log_error("lan search: new ip:%s not saved, address kept", ip_text.c_str());
    return lan_search_outcome::not_saved;
  }
  // Comes after the save, since the default action asks for a reboot and unsaved settings would be
  // lost.
  if (actions.apply) actions.apply();
  return lan_search_outcome::applied;
}

}  // namespace

lan_search_result handle_lan_search(const uint8_t* data, size_t size, const lan_search_actions& actions) {
  lan_search_result r;
  // The exact size is what lets set_address read its fields without further checks; r still says
  // ignored here.
  if (!data || size != lan_search_packet_size) return r;
  switch (lan_search_u32(data + lan_search_offset::command)) {
    case lan_search_search:
      r.outcome = lan_search_outcome::replied;
      r.reply = build_lan_search_reply(current_lan_search_identity());
      break;
    case lan_search_set_address:
      r.outcome = set_address(data, actions);
      break;
    default:
      break;
  }
  return r;
}
