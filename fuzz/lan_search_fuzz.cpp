// LAN-search datagrams as the responder receives them: searches, replies of
// other boxes and set-address commands, with saving and applying stubbed so
// no file is written and no command runs.
#include "core/config/config.h"
#include "device/lan/lan_search.h"
#include "device/net/if_queries.h"
#include "fuzz/fuzz_host.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The box the seeds of tests/fuzz/corpus/lan_search/ are addressed to.
void configure_box() {
  box_config& b = box_cfg();
  b.device_number = 4711;
  config_store_text(b.ip, "192.168.1.168");
  config_store_text(b.netmask, "255.255.255.0");
  config_store_text(b.gateway, "192.168.1.1");
  config_store_text(b.mac, "00:08:08:0A:1B:66");
  config_store_text(b.hostname, "Encoder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  configure_box();
  int saves = 0, applies = 0;
  // Every other input finds the disk full.
  bool save_works = size % 2 == 0;
  lan_search_actions stubs{[&] { return ++saves, save_works; }, [&] { ++applies; }};
  lan_search_result r = handle_lan_search(data, size, stubs);

  const box_config& b = box_cfg();
  bool changed = b.ip != "192.168.1.168" || b.netmask != "255.255.255.0" || b.gateway != "192.168.1.1";
  switch (r.outcome) {
    case lan_search_outcome::replied:
      if (lan_search_u32(&r.reply[0]) != lan_search_reply || r.reply[183] != 0) fuzz_fault("malformed reply");
      if (lan_search_u32(&r.reply[12]) != ipv4_to_u32("192.168.1.168")) fuzz_fault("reply with another address");
      break;
    case lan_search_outcome::applied: {
      if (size != lan_search_packet_size || saves != 1 || applies != 1) fuzz_fault("applied without one save");
      uint32_t ip = lan_search_u32(data + lan_search_offset::new_ip);
      uint32_t mask = lan_search_u32(data + lan_search_offset::new_netmask);
      uint32_t gw = lan_search_u32(data + lan_search_offset::new_gateway);
      if (check_new_wired_address(ip, mask, gw)) fuzz_fault("unsound address applied");
      if (b.ip != u32_to_ipv4(ip) || b.netmask != u32_to_ipv4(mask) || b.gateway != u32_to_ipv4(gw))
        fuzz_fault("stored address differs from the command");
      break;
    }
    case lan_search_outcome::not_saved:
      if (save_works || applies != 0 || changed) fuzz_fault("unsaved address kept or applied");
      break;
    default:
      if (saves != 0 || applies != 0 || changed) fuzz_fault("a datagram that changed nothing saved or applied");
      break;
  }
  return 0;
}
